#pragma once

// Test support: where on the paper a printer puts each line of text of
// ESC/POS bytes, by the printers' command references (line spacing 30 dots,
// a line as high as its tallest character, Font A's 12 x 24 cell, full
// lines wrapped), for comparing a picture of the receipt with the bytes.
// Codes are given their top row only.

#include <string>
#include <string_view>
#include <vector>

#include "core/compose/code_table.h"

namespace korvex::compose::testing {

struct PrintedLine {
    int Top = 0;     // dots from the top of the paper
    int Left = 0;    // dots from the paper's left edge
    int Height = 24; // the character height, 24 or 48
    int Scale = 1;   // character width multiple
    bool Bold = false;
    std::u32string Text; // the characters in print order, decoded with the table
    bool Code = false;   // a QR code or barcode starting at Top (Text empty)
};

// Lines that hold characters and the codes; what follows a code is not
// placed (the code's height depends on its encoding), so the list ends there.
std::vector<PrintedLine> ReadEscPosRows(std::string_view bytes, CodeTable table, int paperWidthDots);

} // namespace korvex::compose::testing
