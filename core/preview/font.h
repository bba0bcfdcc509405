#pragma once

// The receipt printer's Font A, 12 x 24 dots, from the Terminus glyphs that
// the build turns into a table.

#include <cstdint>

namespace korvex::preview::detail {

inline constexpr int CellWidth = 12;
inline constexpr int CellHeight = 24;

// The glyph's rows, top first, leftmost dot in each row's high bit; a code
// point the font lacks gets the question mark, as a printer prints it.
const std::uint16_t* Glyph(char32_t rune, bool bold);

} // namespace korvex::preview::detail
