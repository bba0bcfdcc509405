#include "core/preview/font.h"

#include <algorithm>

namespace korvex::preview::detail {

// From the generated table (font_table.py): code points in ascending order,
// and each one's rows in the normal and the bold face.
extern const int FontGlyphCount;
extern const char16_t FontCodes[];
extern const std::uint16_t FontNormal[][CellHeight];
extern const std::uint16_t FontBold[][CellHeight];

namespace {

int indexOf(char32_t rune)
{
    if (rune > 0xFFFF)
        return -1;
    const char16_t* end = FontCodes + FontGlyphCount;
    const char16_t* it = std::lower_bound(FontCodes, end, static_cast<char16_t>(rune));
    return it != end && *it == rune ? static_cast<int>(it - FontCodes) : -1;
}

} // namespace

const std::uint16_t* Glyph(char32_t rune, bool bold)
{
    static const int question = indexOf(U'?');
    int i = indexOf(rune);
    if (i < 0)
        i = question;
    return bold ? FontBold[i] : FontNormal[i];
}

} // namespace korvex::preview::detail
