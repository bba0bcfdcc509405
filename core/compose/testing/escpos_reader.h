#pragma once

// Test support: ESC/POS bytes back into a transcript that a person can read
// and a test can compare, one entry per printed line or action.
//   "Hello"                          a line of text in the default style
//   "[center bold 2x1] TOTAL"        a line with its alignment, weight, size
//   "[table 19]"  "[feed 3]"  "[cut partial]"
//   "[drawer pin 5 on 100ms off 200ms]"
//   "[center qr size 6 ecc M] payload"  "[barcode CODE128 module 2] payload"
//   "[center picture 64x32 raster]"  a picture, whatever bands it came in,
//                                    with its command (raster, graphics, column)
//   "[logo 1]"                       the logo stored in the printer
//   "[unknown 0x10]"                 a control byte no command explains
// Text is decoded with the given table into UTF-8. A picture's bands join
// while nothing else comes between them and the one before was a whole band
// of the writer's (128 rows; column stripes join until the line spacing
// changes back); raster and column pictures are as wide as their bytes, and
// column pictures a whole number of 24-row stripes tall.

#include <string>
#include <string_view>
#include <vector>

#include "core/compose/code_table.h"
#include "core/picture/bits.h"

namespace korvex::compose::testing {

std::vector<std::string> ReadEscPos(std::string_view bytes, CodeTable table);

// The pictures the bytes print, in their order.
std::vector<picture::Bits> ReadEscPosPictures(std::string_view bytes);

} // namespace korvex::compose::testing
