#pragma once

#include <cstddef>

namespace korvex::compose {

// The error correction levels of a QR code: about 7, 15, 25 and 30 per cent
// of the symbol can be lost and still read.
enum class Ecc { L, M, Q, H };

// The most bytes a QR code holds at the level (byte mode, version 40).
std::size_t QrCapacity(Ecc level);

// The width in modules of the smallest QR code (model 2) that holds the
// bytes in byte mode at the level, or 0 when none does. A printer that picks
// a denser mode for digits or capitals may draw it smaller, never larger, so
// what fits by this measure fits on paper.
int QrModules(std::size_t bytes, Ecc level);

} // namespace korvex::compose
