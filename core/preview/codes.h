#pragma once

// QR codes and CODE128 barcodes as the printers draw them, by zint: the
// modules only, without quiet zones, one bit a module.

#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::preview::detail {

struct Modules {
    int Width = 0;
    int Height = 0;
    std::vector<bool> Dark; // row after row
    bool At(int x, int y) const { return Dark[static_cast<std::size_t>(y) * Width + x]; }
};

// level: 0 to 3 for L, M, Q, H.
base::Expected<Modules> Qr(std::string_view payload, int level);
// CODE128 in code set B throughout, as the writers send it: one row of bars.
base::Expected<Modules> Code128B(std::string_view payload);

} // namespace korvex::preview::detail
