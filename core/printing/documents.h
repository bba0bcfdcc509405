#pragma once

// Receipts and labels composed for a role's printer: the role's settings
// (paper width, code table, label stock and resolution, language) decide
// the bytes that go to its queue. Beside them, the bridge's own test pages.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "core/compose/label.h"
#include "core/compose/receipt.h"
#include "core/printing/roles.h"

namespace korvex::printing {

struct ComposedJob {
    std::string Bytes;        // moved on to the job as they are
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

// What a test page says of the bridge and where it runs, gathered by the
// caller.
struct TestPageFacts {
    std::string Version;
    std::string Edition;
    std::string Time;       // when it was printed, as the computer's clock reads
    std::string Computer;   // the computer's name
    std::string StatusPage; // the address of the bridge's status page
};

// The role's test page: a receipt (the bridge, the printer, its code table
// with the accented letters it holds, the status page as a QR code) or a
// label (the bridge's name, its version as a barcode, the status page as a
// QR code), composed as ComposeReceipt or ComposeLabel does.
compose::Receipt TestReceipt(const Role& role, const TestPageFacts& facts);
compose::Label TestLabel(const Role& role, const TestPageFacts& facts);
base::Expected<ComposedJob> ComposeTestPage(const Role& role, const TestPageFacts& facts);

} // namespace korvex::printing
