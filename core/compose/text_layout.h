#pragma once

// Laying text out in character cells, shared by the receipt's columns and
// the label's size checks.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::compose::detail {

// The number of code points in a valid UTF-8 text: the cells it takes in a
// fixed-width font.
std::size_t Cells(std::string_view utf8);

// The text in pieces of at most width cells, broken at spaces where it can
// and inside a word only when the word alone is wider than a line. The
// spaces at a break are dropped. An empty text is one empty piece.
std::vector<std::string> Wrap(std::string_view utf8, std::size_t width);

} // namespace korvex::compose::detail
