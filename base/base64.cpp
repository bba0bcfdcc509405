#include "base/base64.h"

#include <array>

namespace korvex::base {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}();

std::size_t padding(std::string_view text)
{
    if (text.ends_with("=="))
        return 2;
    return text.ends_with('=') ? 1 : 0;
}

} // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes)
{
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
}

std::size_t DecodedBase64Size(std::string_view text)
{
    return text.size() < 4 ? 0 : text.size() / 4 * 3 - padding(text);
}

std::optional<std::string> DecodeBase64(std::string_view text, std::size_t maxBytes)
{
    if (text.size() % 4 != 0 || DecodedBase64Size(text) > maxBytes)
        return std::nullopt;
    const std::size_t pad = padding(text);
    std::string out;
    out.reserve(DecodedBase64Size(text));
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t letters = last ? 4 - pad : 4;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t v = 0;
            if (j < letters) {
                v = kValues[static_cast<unsigned char>(text[i + j])];
                if (v == kInvalid)
                    return std::nullopt;
            }
            group = group << 6 | v;
        }
        out.push_back(static_cast<char>(group >> 16));
        if (letters >= 3)
            out.push_back(static_cast<char>(group >> 8));
        if (letters == 4)
            out.push_back(static_cast<char>(group));
        // The bits under the padding must be zero.
        if ((letters == 2 && (group & 0xFFFF) != 0) || (letters == 3 && (group & 0xFF) != 0))
            return std::nullopt;
    }
    return out;
}

} // namespace korvex::base
