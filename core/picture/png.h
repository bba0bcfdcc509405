#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "core/picture/bits.h"

namespace korvex::picture {

// 8-bit grey pixels, row after row, without padding.
struct GreyView {
    std::span<const std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// A PNG file of the pixels: 8-bit grey. Fails when the view's size and its
// pixels disagree.
base::Expected<std::string> EncodePng(GreyView image);

// A PNG file of the dots, black on white, written as a 1-bit grey image.
base::Expected<std::string> EncodePng(BitsView image);

} // namespace korvex::picture
