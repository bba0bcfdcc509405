#pragma once

// CODE128 as the printers are told to draw it: the writers send set B
// throughout (the printers' widths are reckoned so), where picture's
// barcodes let zint choose the shortest sets, as a picture may.

#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::preview::detail {

// One row of modules, without quiet zones.
struct Modules {
    int Width = 0;
    std::vector<bool> Dark;
};

base::Expected<Modules> Code128B(std::string_view payload);

} // namespace korvex::preview::detail
