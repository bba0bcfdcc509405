#pragma once

#include <system_error>
#include <type_traits>

namespace korvex::printing {

// What can go wrong with the printers' roles file and with a print job, as
// codes that callers (the endpoints, the start-up) tell apart.
enum class Errc {
    // The roles file.
    RolesUnreadable = 1, // exists but cannot be read
    RolesBadJSON,        // not JSON at all
    RolesBadShape,       // JSON, but not {"roles": {...}} with an object per role
    UnknownRole,         // a role other than receipt and label
    UnknownLanguage,     // a printer language other than escpos, zpl, tspl
    QueueNotText,        // a queue name that is not a non-empty text
    AddressNotValid,     // an address that is not host:port
    NoPrinter,           // a role with neither a queue nor an address
    BadSetting,          // a size, code table or number out of its range

    // A print job.
    BadJobId,      // not 1 to 64 of letters, digits, ".", "_", "-"
    NotConfigured, // the role has no real printer, or the queue is no role's
    QueueMissing,  // the role's queue is not among the spooler's queues
    QueueFull,     // too many jobs wait for the queue
    TooLarge,      // more bytes than one job may carry
    NoSpooler,     // this build or machine has no spooler to hand jobs to
    SpoolerSlow,   // the spooler has not answered within its time

    // A document composed by the bridge.
    BadDocument,   // a receipt or label it cannot print as it is (its message names the fault)
    WrongLanguage, // the role's printer speaks another language than the document is written in
};

const std::error_category& PrintingCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), PrintingCategory()}; }

} // namespace korvex::printing

template <>
struct std::is_error_code_enum<korvex::printing::Errc> : std::true_type { };
