#pragma once

// Grey pictures made ready for a printer's dots: scaled down to the dots
// there are, then turned into one bit a dot. Integer arithmetic throughout,
// so that both builds give the same dots for the same picture.

#include "core/picture/bits.h"
#include "core/picture/png.h"

namespace korvex::picture {

// The picture at the given width (at most its own: pictures are never
// scaled up), its height in proportion and at least 1; each new pixel the
// average of the area of the old ones it covers.
Grey ScaleDown(GreyView image, int width);

enum class Toning {
    Threshold, // black below mid-grey: clean edges for logos, text and codes
    Dither,    // Floyd–Steinberg error diffusion: the grey levels of photos
};

Bits ToBits(GreyView image, Toning toning);

} // namespace korvex::picture
