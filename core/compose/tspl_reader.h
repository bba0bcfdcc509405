#pragma once

// Test support: TSPL back into a transcript, one entry per command, with the
// strings unescaped and the items' data after their place:
//   "[text 16,16 9pt] José"  "[barcode 128 16,56 height 80] A-1"
//   "[qr 250,40 cell 4] https://…"  "[print 1,2]"
// Other commands as they are ("SIZE 50 mm,30 mm"); a string that does not
// end where its command ends shows as "[broken] " and the line.

#include <string>
#include <string_view>
#include <vector>

namespace korvex::compose::testing {

std::vector<std::string> ReadTspl(std::string_view text);

} // namespace korvex::compose::testing
