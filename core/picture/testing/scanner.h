#pragma once

// Test support: what a real barcode scanner (zbarimg) reads in a picture.

#include <optional>
#include <string>

#include "core/picture/bits.h"

namespace korvex::picture::testing {

// The text of the code zbarimg finds in the picture, which is framed in a
// white quiet zone first; nullopt where there is no scanner (under Wine).
std::optional<std::string> Scan(const Bits& picture);

} // namespace korvex::picture::testing
