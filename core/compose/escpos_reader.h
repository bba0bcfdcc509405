#pragma once

// Test support: ESC/POS bytes back into a transcript that a person can read
// and a test can compare, one entry per printed line or action.
//   "Hello"                          a line of text in the default style
//   "[center bold 2x1] TOTAL"        a line with its alignment, weight, size
//   "[table 19]"  "[feed 3]"  "[cut partial]"
//   "[drawer pin 5 on 100ms off 200ms]"
//   "[center qr size 6 ecc M] payload"  "[barcode CODE128 module 2] payload"
//   "[unknown 0x10]"                 a control byte no command explains
// Text is decoded with the given table into UTF-8.

#include <string>
#include <string_view>
#include <vector>

#include "core/compose/code_table.h"

namespace korvex::compose::testing {

std::vector<std::string> ReadEscPos(std::string_view bytes, CodeTable table);

} // namespace korvex::compose::testing
