#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace korvex::base {
namespace {

// The encoder the clients use, for the round trip.
std::string encode(const std::vector<std::uint8_t>& data)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t group = data[i] << 16;
        if (i + 1 < data.size())
            group |= data[i + 1] << 8;
        if (i + 2 < data.size())
            group |= data[i + 2];
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += i + 1 < data.size() ? kAlphabet[group >> 6 & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

TEST(Base64, EveryByteValueAndEveryPaddingRoundTrips)
{
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t size : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
        std::vector<std::uint8_t> data(all.begin(), all.begin() + size);
        std::string text = encode(data);
        EXPECT_EQ(DecodedBase64Size(text), size);
        auto decoded = DecodeBase64(text, 256);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, std::string(data.begin(), data.end()));
        // The bridge's own encoder writes the same text.
        std::string ours = "prefix:";
        AppendBase64(ours, data);
        EXPECT_EQ(ours, "prefix:" + text);
    }
    EXPECT_EQ(*DecodeBase64("TWFu", 3), "Man");
}

TEST(Base64, RefusesAllButTheOneCanonicalForm)
{
    for (const char* text : {
             "TWF",      // not a multiple of four
             "TW=u",     // padding inside
             "TQ==TQ==", // padding before the end
             "T===",     // more padding than a group can have
             "====",
             "TWF u", // white space
             "TWFu\n",
             "TR==", // bits under the padding
             "TWG=",
             "TW-_", // the URL-safe alphabet
             "TW\xC3\xA4",
         }) {
        EXPECT_FALSE(DecodeBase64(text, 100)) << text;
    }
    // The limit, read before decoding.
    EXPECT_TRUE(DecodeBase64("TWFuTWE=", 5));
    EXPECT_FALSE(DecodeBase64("TWFuTWE=", 4));
}

} // namespace
} // namespace korvex::base
