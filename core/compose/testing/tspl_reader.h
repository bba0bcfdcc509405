#pragma once

// Test support: TSPL back into a transcript, one entry per command, with the
// strings unescaped and the items' data after their place:
//   "[text 16,16 9pt] José"  "[barcode 128 16,56 height 80] A-1"
//   "[qr 250,40 cell 4] https://…"  "[print 1,2]"
//   "[bitmap 16,16 64x32]"  a picture at its place, its width in dots (bytes)
// Other commands as they are ("SIZE 50 mm,30 mm"); a string that does not
// end where its command ends shows as "[broken] " and the line.

#include <string>
#include <string_view>
#include <vector>

#include "core/picture/bits.h"

namespace korvex::compose::testing {

std::vector<std::string> ReadTspl(std::string_view text);

// A picture of a label and where it stands, in dots.
struct LabelPicture {
    int X = 0, Y = 0;
    picture::Bits Dots;
};

// The BITMAP pictures of a TSPL label, black dots set as in our pictures.
std::vector<LabelPicture> ReadTsplPictures(std::string_view text);

// The ^GFA pictures of a ZPL label (hexadecimal data), at their ^FO.
std::vector<LabelPicture> ReadZplPictures(std::string_view zpl);

} // namespace korvex::compose::testing
