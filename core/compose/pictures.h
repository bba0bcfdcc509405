#pragma once

// A document's picture made into the dots a printer prints, shared by the
// receipt and the label writers.

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/compose/receipt.h"
#include "core/picture/bits.h"

namespace korvex::compose::detail {

// The PNG decoded, laid on white, scaled down to at most width dots across
// (never up: a narrower picture keeps one pixel a dot) and made dots with
// the mode. Refused when it would be taller than maxHeight dots. Errors
// start with where and keep the decoder's code (a busy refusal stays one).
base::Expected<picture::Bits> Dots(std::string_view png, PictureMode mode, int width, int maxHeight,
                                   const std::string& where);

} // namespace korvex::compose::detail
