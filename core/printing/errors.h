#pragma once

#include <system_error>
#include <type_traits>

namespace korvex::printing {

// What can go wrong with a print job, as codes that callers (the endpoints)
// tell apart. The roles file's own are config::Errc.
enum class Errc {
    // A print job.
    BadJobId = 1,  // not 1 to 64 of letters, digits, ".", "_", "-"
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
