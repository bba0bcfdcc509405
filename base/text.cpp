#include "base/text.h"

#include <cstdint>

namespace korvex::base {

namespace {

// Code points that a quoted text shows escaped: controls, separators other
// than the ASCII space, the common format characters, private use and
// non-characters.
bool isPrintable(char32_t r)
{
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F))
        return false;
    switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return false;
    default: break;
    }
    if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
        (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(v >> shift) & 0xF];
}

} // namespace

std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& rune)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n;
    char32_t min;
    if (c < 0x80) {
        rune = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, rune = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, rune = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, rune = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        rune = (rune << 6) | (b(k) & 0x3F);
    }
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
        return 0;
    return n;
}

std::u16string ToUTF16(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t r;
        std::size_t n = DecodeUTF8(utf8, i, r);
        if (n == 0) {
            r = 0xFFFD;
            n = 1;
        }
        if (r < 0x10000) {
            out += static_cast<char16_t>(r);
        } else {
            r -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (r >> 10));
            out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
        }
        i += n;
    }
    return out;
}

std::string Quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t r;
        std::size_t n = DecodeUTF8(text, i, r);
        if (n == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        switch (r) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (isPrintable(r)) {
                out.append(text.substr(i, n));
            } else if (r < 0x80) {
                out += "\\x";
                appendHex(out, r, 2);
            } else if (r < 0x10000) {
                out += "\\u";
                appendHex(out, r, 4);
            } else {
                out += "\\U";
                appendHex(out, r, 8);
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

namespace {

// The five characters that every place in HTML needs replaced, as the
// references browsers and Go's html package agree on; false for any other.
bool appendHTMLReference(std::string& out, char c)
{
    switch (c) {
    case '&': out += "&amp;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '"': out += "&#34;"; return true;
    case '\'': out += "&#39;"; return true;
    default: return false;
    }
}

} // namespace

std::string EscapeHTML(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!appendHTMLReference(out, c))
            out += c;
    return out;
}

std::string EscapeHTMLText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else if (c == '+')
            out += "&#43;";
        else if (!appendHTMLReference(out, c))
            out += c;
    }
    return out;
}

bool IsWebAddress(std::string_view address)
{
    return address.starts_with("http://") || address.starts_with("https://");
}

} // namespace korvex::base
