#pragma once

// Receipts and labels drawn as their printers will print them, one bit a
// dot, for a developer without a printer: the receipt from the very ESC/POS
// bytes composed for the printer, the label from where its items are placed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/compose/code_table.h"
#include "core/compose/label.h"
#include "core/picture/png.h"

namespace korvex::preview {

// The most dots a preview holds: 4 Mi dots, 7,281 rows (91 cm) of 80 mm
// paper. A receipt that goes on is drawn to there and ends in a torn edge; a
// label larger than that is drawn down to there.
inline constexpr std::size_t MaxDots = 4 * 1024 * 1024;

// The memory that drawing a preview of this width holds at most: its dots.
std::size_t DrawingBytes(int widthDots);

struct Picture {
    std::vector<std::uint8_t> Bits; // rows of picture::BitsView's layout
    int Width = 0;
    int Height = 0;
    bool Torn = false; // drawn down to MaxDots and cut off there

    picture::BitsView View() const { return {Bits, Width, Height}; }
};

// The memory that writing the picture as PNG holds at most, beside its dots:
// the grey copy and the filtered copy that stb's writer makes, its deflater's
// hash chains (a pointer a byte where nothing repeats) and its output.
std::size_t PngBytes(const Picture& picture);

// The receipt printer: its paper and the character table the bytes are in.
struct Paper {
    int WidthDots = 576;
    compose::CodeTable Table = compose::CodeTable::PC437;
};

// ESC/POS bytes as the printer prints them: text in Font A (12 x 24 dots,
// bold, double width and height), alignment, line feeds, QR codes and
// CODE128 barcodes with their text, and a dashed line where the paper is cut.
// Bytes it does not know are skipped, as a printer does.
Picture DrawEscPos(std::string_view bytes, const Paper& paper);

// The label at its size, every item where Place puts it: text in the
// preview's font at the letters' height, codes as the printer draws them.
// Fails as Place does, for an item off the label.
base::Expected<Picture> DrawLabel(const compose::Label& label, const compose::LabelFormat& format);

} // namespace korvex::preview
