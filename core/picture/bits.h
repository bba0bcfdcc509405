#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvex::picture {

// One bit a dot, row after row, each row starting on a byte, the leftmost dot
// in the byte's high bit; a set bit is a black dot, as printers take it.
struct BitsView {
    std::span<const std::uint8_t> bits;
    int width = 0;
    int height = 0;

    int Stride() const { return (width + 7) / 8; }
};

// A 1-bit picture that owns its dots, laid out as BitsView says.
struct Bits {
    std::vector<std::uint8_t> bits;
    int width = 0;
    int height = 0;

    int Stride() const { return (width + 7) / 8; }
    BitsView View() const { return BitsView{bits, width, height}; }
};

} // namespace korvex::picture
