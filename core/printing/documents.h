#pragma once

// Receipts and labels composed for a role's printer: the role's settings
// (paper width, code table, label stock and resolution, language) decide
// the bytes that go to its queue.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "core/compose/label.h"
#include "core/compose/receipt.h"
#include "core/printing/roles.h"

namespace korvex::printing {

struct ComposedJob {
    std::string Bytes;
    std::size_t Replaced = 0; // characters the printer's code table cannot hold, printed as '?'
};

// The receipt in ESC/POS for the role's printer. Errors: WrongLanguage (the
// printer takes another language), BadDocument (a barcode too wide for the
// paper, a picture it cannot print), QueueFull (too many pictures being
// decoded at once: try again).
base::Expected<ComposedJob> ComposeReceipt(const Role& role, const compose::Receipt& receipt);

// The label in the role's ZPL or TSPL for its stock. Errors: WrongLanguage,
// BadDocument (an item off the label, a picture it cannot print), QueueFull.
base::Expected<ComposedJob> ComposeLabel(const Role& role, const compose::Label& label);

} // namespace korvex::printing
