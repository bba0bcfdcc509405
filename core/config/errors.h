#pragma once

#include <system_error>
#include <type_traits>

namespace korvex::config {

// Why the printers file is refused, as codes that callers (the start-up, the
// installer) tell apart.
enum class Errc {
    RolesUnreadable = 1, // exists but cannot be read
    RolesBadJSON,        // not JSON at all
    RolesBadShape,       // JSON, but not {"roles": {...}} with an object per role
    UnknownRole,         // a role other than receipt and label
    UnknownLanguage,     // a printer language other than escpos, zpl, tspl
    QueueNotText,        // a queue name that is not a non-empty text
    AddressNotValid,     // an address that is not host:port
    NoPrinter,           // a role with neither a queue nor an address
    BadSetting,          // a size, code table or number out of its range
};

const std::error_category& ConfigCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ConfigCategory()}; }

} // namespace korvex::config

template <>
struct std::is_error_code_enum<korvex::config::Errc> : std::true_type { };
