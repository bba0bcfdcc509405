#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fingerprint.h"

namespace korvex::platform {
namespace {

// A finger image record as each layout writes it, around the given view.
struct RecordShape {
    bool bigEndian = true;
    std::size_t header = 36; // the general header's size
    std::size_t view = 14;   // the view header's size
    int width = 3, height = 2;
    int depth = 8, compression = 0, scaleUnits = 1, resolution = 500, quality = 80;
    std::int64_t pixelsGiven = -1; // -1: width x height
};

void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, std::size_t n, bool big)
{
    for (std::size_t i = 0; i < n; ++i)
        out[at + (big ? n - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> record(const RecordShape& s, const std::vector<std::uint8_t>& pixels)
{
    const std::size_t given = s.pixelsGiven < 0 ? pixels.size() : static_cast<std::size_t>(s.pixelsGiven);
    std::vector<std::uint8_t> out(s.header + s.view + given);
    const bool big = s.bigEndian;
    if (big) {
        out[0] = 'F', out[1] = 'I', out[2] = 'R', out[3] = 0;
        out[4] = '0', out[5] = '1', out[6] = '0', out[7] = 0;
        put(out, 8, static_cast<std::uint32_t>(out.size()), 6, true);
        const std::size_t shift = s.header == 36 ? 0 : 4; // ISO 19794-4 has no product id
        out[23 - shift] = static_cast<std::uint8_t>(s.scaleUnits);
        put(out, 24 - shift, s.resolution, 2, true);
        put(out, 28 - shift, s.resolution, 2, true);
        out[32 - shift] = static_cast<std::uint8_t>(s.depth);
        out[33 - shift] = static_cast<std::uint8_t>(s.compression);
        put(out, s.header, static_cast<std::uint32_t>(s.view + given), 4, true);
        out[s.header + 7] = static_cast<std::uint8_t>(s.quality);
        put(out, s.header + 9, s.width, 2, true);
        put(out, s.header + 11, s.height, 2, true);
    } else {
        put(out, 0, static_cast<std::uint32_t>(out.size()), 4, false);
        put(out, 8, 0x46495200, 4, false);
        put(out, 12, 0x30313000, 4, false);
        put(out, 28, s.resolution, 2, false);
        out[33] = static_cast<std::uint8_t>(s.scaleUnits);
        out[34] = static_cast<std::uint8_t>(s.depth);
        out[35] = static_cast<std::uint8_t>(s.compression);
        put(out, s.header, static_cast<std::uint32_t>(s.view + given), 4, false);
        put(out, s.header + 4, s.width, 2, false);
        put(out, s.header + 6, s.height, 2, false);
        out[s.header + 11] = static_cast<std::uint8_t>(s.quality);
    }
    std::copy_n(pixels.begin(), std::min(given, pixels.size()), out.begin() + s.header + s.view);
    return out;
}

TEST(FingerImageRecord, ReadsEachLayout)
{
    const std::vector<std::uint8_t> pixels = {0, 1, 127, 128, 254, 255};
    struct Case {
        const char* name;
        RecordShape shape;
        int dpi;
    };
    const Case cases[] = {
        {"ANSI 381, big-endian", {}, 500},
        {"ISO 19794-4, big-endian", {.header = 32}, 500},
        {"pixels a centimetre", {.scaleUnits = 2, .resolution = 197}, 500},
        {"SDK structures, aligned", {.bigEndian = false, .header = 40, .view = 16}, 500},
        {"SDK structures, packed", {.bigEndian = false, .header = 38, .view = 14}, 500},
        {"SDK header without its last field", {.bigEndian = false, .header = 36, .view = 14}, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = ReadFingerImageRecord(record(c.shape, pixels));
        ASSERT_TRUE(image) << image.error().Message();
        EXPECT_EQ(image->Width, 3);
        EXPECT_EQ(image->Height, 2);
        EXPECT_EQ(image->Pixels, pixels);
        EXPECT_EQ(image->Dpi, c.dpi);
        ASSERT_EQ(image->Quality.size(), 1u);
        EXPECT_EQ(image->Quality[0], (std::pair<std::string, std::string>("imageQuality", "80")));
    }
}

TEST(FingerImageRecord, RefusesWhatItCannotShow)
{
    const std::vector<std::uint8_t> pixels(6, 200);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* named; // a part of the message
    };
    std::vector<std::uint8_t> notARecord(64, 0);
    std::vector<std::uint8_t> truncated = record({}, pixels);
    truncated.resize(truncated.size() - 1);
    const Case cases[] = {
        {"no record", notARecord, "not a finger image record"},
        {"empty", {}, "not a finger image record"},
        {"only the magic", {'F', 'I', 'R', 0}, "disagree"},
        {"16 bits a pixel", record({.depth = 16}, pixels), "16 bits"},
        {"compressed", record({.compression = 2}, pixels), "compressed"},
        {"SDK, 1 bit a pixel", record({.bigEndian = false, .header = 40, .view = 16, .depth = 1}, pixels), "1 bits"},
        {"pixels past the block", truncated, "disagree"},
        {"fewer pixels than the size", record({.pixelsGiven = 5}, pixels), "disagree"},
        {"empty image", record({.width = 0, .height = 0}, {}), "empty"},
        {"larger than the bound", record({.width = 65535, .height = 65535, .pixelsGiven = 0}, {}), "disagree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = ReadFingerImageRecord(c.bytes);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().Code(), make_error_code(FingerprintErrc::Failed));
        EXPECT_NE(image.error().Message().find(c.named), std::string::npos) << image.error().Message();
    }
}

TEST(FingerImageRecord, RejectDetailsInWords)
{
    EXPECT_NE(WinBioRejectText(5).find("too fast"), std::string_view::npos);
    EXPECT_NE(WinBioRejectText(1).find("too high"), std::string_view::npos);
    EXPECT_NE(WinBioRejectText(7).find("not clear"), std::string_view::npos);
    EXPECT_NE(WinBioRejectText(999).find("place it again"), std::string_view::npos);
}

} // namespace
} // namespace korvex::platform
