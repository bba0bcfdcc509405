#include "core/compose/code_table.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace korvex::compose {

namespace detail {
extern const char16_t UpperPC437[128];
extern const char16_t UpperPC850[128];
extern const char16_t UpperPC858[128];
extern const char16_t UpperWPC1252[128];
} // namespace detail

namespace {

constexpr std::array<std::pair<std::string_view, CodeTable>, 5> names{{
    {"pc437", CodeTable::PC437},
    {"pc850", CodeTable::PC850},
    {"pc858", CodeTable::PC858},
    {"wpc1252", CodeTable::WPC1252},
    {"utf8", CodeTable::UTF8},
}};

const char16_t* upperHalf(CodeTable table)
{
    switch (table) {
    case CodeTable::PC437: return detail::UpperPC437;
    case CodeTable::PC850: return detail::UpperPC850;
    case CodeTable::PC858: return detail::UpperPC858;
    case CodeTable::WPC1252: return detail::UpperWPC1252;
    case CodeTable::UTF8: break;
    }
    return nullptr;
}

// The byte for a code point in a single-byte table, or 0 when it has none.
// A linear search over 128 entries: receipts are short, and a reverse table
// per code page would cost more to keep right than it saves.
unsigned char byteFor(const char16_t* upper, char32_t rune)
{
    if (rune < 0x80)
        return static_cast<unsigned char>(rune);
    for (unsigned i = 0; i < 128; ++i)
        if (upper[i] != 0 && upper[i] == rune)
            return static_cast<unsigned char>(0x80 + i);
    return 0;
}

void appendUTF8(std::string& out, char32_t rune)
{
    if (rune < 0x80) {
        out += static_cast<char>(rune);
    } else if (rune < 0x800) {
        out += static_cast<char>(0xC0 | (rune >> 6));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (rune >> 12));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    }
}

} // namespace

std::optional<CodeTable> ParseCodeTable(std::string_view name)
{
    for (const auto& [n, table] : names)
        if (n == name)
            return table;
    return std::nullopt;
}

std::string_view CodeTableName(CodeTable table)
{
    for (const auto& [n, t] : names)
        if (t == table)
            return n;
    return {};
}

int DefaultTableNumber(CodeTable table)
{
    switch (table) {
    case CodeTable::PC437: return 0;
    case CodeTable::PC850: return 2;
    case CodeTable::PC858: return 19;
    case CodeTable::WPC1252: return 16;
    case CodeTable::UTF8: break;
    }
    return -1;
}

std::size_t Encode(std::string_view utf8, CodeTable table, std::string& out, std::size_t& replaced)
{
    const char16_t* upper = upperHalf(table);
    std::size_t written = 0;
    for (std::size_t i = 0; i < utf8.size(); ++written) {
        char32_t rune = 0;
        const std::size_t n = base::DecodeUTF8(utf8, i, rune);
        if (n == 0) {
            out += '?';
            ++replaced;
            ++i;
            continue;
        }
        if (!upper) {
            out.append(utf8.substr(i, n));
        } else if (const unsigned char b = byteFor(upper, rune); b != 0) {
            out += static_cast<char>(b);
        } else {
            out += '?';
            ++replaced;
        }
        i += n;
    }
    return written;
}

std::string Decode(std::string_view bytes, CodeTable table)
{
    const char16_t* upper = upperHalf(table);
    if (!upper)
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const char32_t rune = b < 0x80 ? b : upper[b - 0x80];
        appendUTF8(out, rune == 0 ? U'\uFFFD' : rune);
    }
    return out;
}

} // namespace korvex::compose
