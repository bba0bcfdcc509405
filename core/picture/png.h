#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/picture/bits.h"

namespace korvex::picture {

// 8-bit grey pixels, row after row, without padding.
struct GreyView {
    std::span<const std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// 8-bit grey pixels that own their room.
struct Grey {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;

    GreyView View() const { return GreyView{pixels, width, height}; }
};

// What a PNG from outside may be: its size is read from its header and
// refused past these before anything is decoded, and the decoder's memory is
// counted as it takes it, so that a file that inflates beyond what its
// header says (a deflate bomb) fails at the cap instead of growing.
struct PngLimits {
    int MaxWidth = 4096;
    int MaxHeight = 4096;
    std::size_t MaxPixels = 2'000'000;
};

// What decoding may hold, for all the pictures being decoded at once: a
// picture that would take the total past it is refused as busy
// (std::errc::resource_unavailable_try_again). One picture takes at most its
// file, and three times its pixels at the file's own depth (8 bytes a pixel
// for 16-bit RGBA): 49 MiB for the largest, 2 megapixels of 16-bit RGBA.
inline constexpr std::size_t MaxDecodingBytes = 64 * 1024 * 1024;

// The PNG file's picture in 8-bit grey, transparent pixels laid on white.
// Takes every kind of PNG (1 to 16 bits, grey, colour, palette, with alpha,
// interlaced). Errors say what is wrong with the file, for a person.
base::Expected<Grey> DecodePng(std::string_view file, const PngLimits& limits = {});

// A PNG file of the pixels: 8-bit grey. Fails when the view's size and its
// pixels disagree.
base::Expected<std::string> EncodePng(GreyView image);

// A PNG file of the dots, black on white, written as a 1-bit grey image.
base::Expected<std::string> EncodePng(BitsView image);

} // namespace korvex::picture
