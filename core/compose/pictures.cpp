#include "core/compose/pictures.h"

#include <algorithm>
#include <cstdint>

#include "core/picture/png.h"
#include "core/picture/tone.h"

namespace korvex::compose::detail {

base::Expected<picture::Bits> Dots(std::string_view png, PictureMode mode, int width, int maxHeight,
                                   const std::string& where)
{
    auto grey = picture::DecodePng(png);
    if (!grey)
        return base::Fail(base::Error(where + ": " + grey.error().Message(), grey.error().Code()));
    const int across = std::min(width, grey->width);
    const std::int64_t down =
        std::max<std::int64_t>(1, (static_cast<std::int64_t>(grey->height) * across + grey->width / 2) / grey->width);
    if (down > maxHeight)
        return base::Fail(where + ": the picture would be " + std::to_string(down) + " dots tall on paper " +
                          std::to_string(across) + " dots wide; at most " + std::to_string(maxHeight));
    if (across < grey->width)
        *grey = picture::ScaleDown(grey->View(), across);
    return picture::ToBits(grey->View(),
                           mode == PictureMode::Dither ? picture::Toning::Dither : picture::Toning::Threshold);
}

} // namespace korvex::compose::detail
