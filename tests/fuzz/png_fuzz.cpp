// A picture from a page: the input is a PNG file (or anything), decoded
// within the limits, scaled down to receipt paper and made dots both ways.
// Whatever it holds, it is refused or gives a picture of the size it says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/picture/png.h"
#include "core/picture/tone.h"
#include "tests/fuzz/check.h"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    // Small limits: the fuzzer tries many pictures a second.
    auto grey = picture::DecodePng(file, {256, 256, 16384});
    if (!grey)
        return 0;
    FUZZ_CHECK(grey->width > 0 && grey->height > 0 && grey->width <= 256 && grey->height <= 256);
    FUZZ_CHECK(grey->pixels.size() == static_cast<std::size_t>(grey->width) * grey->height);
    const auto scaled = picture::ScaleDown(grey->View(), 37);
    FUZZ_CHECK(scaled.width == std::min(37, grey->width));
    for (const auto toning : {picture::Toning::Threshold, picture::Toning::Dither}) {
        const auto dots = picture::ToBits(scaled.View(), toning);
        FUZZ_CHECK(dots.bits.size() == static_cast<std::size_t>(dots.Stride()) * dots.height);
    }
    return 0;
}
