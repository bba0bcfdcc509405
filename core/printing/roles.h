#pragma once

// The printers' roles: which of the workstation's printers serves as the
// receipt printer and which as the label printer, from one machine-wide
// file that IT or the installer writes:
//
//   {"roles": {"receipt": {"queue": "NAME", "language": "escpos"},
//              "label":   {"queue": "NAME", "language": "zpl"}}}
//
// A role left out is simulated. Members the bridge does not know are
// ignored, so that the file can grow; roles and languages it does not know
// are refused, so that a typing mistake does not pass unseen.
//
// The same file turns the real fingerprint reader on:
//
//   {"roles": {...}, "fingerprint": {"dpi": 500}}
//
// where "fingerprint": {} takes the defaults; a file with only "fingerprint"
// needs no "roles". Without the member the reader is simulated.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/compose/code_table.h"
#include "core/printing/errors.h"

namespace korvex::printing {

enum class Language { EscPos, Zpl, Tspl };

std::string_view LanguageName(Language language);

enum class RoleKind { Receipt, Label };

// The name of a role in the file and in print requests: "receipt", "label".
std::string_view RoleName(RoleKind kind);

// One role's printer and what composing a job for it needs.
struct Role {
    RoleKind Kind = RoleKind::Receipt;
    // The spooler's queue name, UTF-8; empty when the role has only an address.
    std::string Queue;
    // host:port of a network printer's raw port; empty when none. With both,
    // jobs go to the address.
    std::string Address;
    Language Lang = Language::EscPos;

    // Receipt printers.
    int PaperWidthDots = 576; // 80 mm paper; 384 for 58 mm
    compose::CodeTable Table = compose::CodeTable::PC437;
    int CodeTableNumber = 0; // the "ESC t n" number of Table on this printer

    // Label printers.
    int WidthMm = 50;
    int HeightMm = 30;
    int Dpmm = 8; // 203 dpi; 12 for 300 dpi
};

// The fingerprint reader's settings.
struct FingerprintConfig {
    std::optional<int> Dpi; // absent: the reader's own
};

// The roles that a file configures; a role absent here is simulated, and so
// is the fingerprint reader without its member.
struct Roles {
    std::optional<Role> Receipt;
    std::optional<Role> Label;
    std::optional<FingerprintConfig> Fingerprint;

    const std::optional<Role>& Get(RoleKind kind) const { return kind == RoleKind::Receipt ? Receipt : Label; }
    // No printer role (the fingerprint reader aside).
    bool Empty() const { return !Receipt && !Label; }
};

// The roles in a file's text; an error with one of the roles codes of Errc
// whose message names the fault (and the role or member at fault).
base::Expected<Roles> ParseRoles(std::string_view text);

// The roles in the file at path; nullopt when there is no file there.
base::Expected<std::optional<Roles>> LoadRoles(const std::filesystem::path& path);

// The variable that points the bridge at another roles file (for tests; the
// command line does not offer it).
inline constexpr const char* kRolesFileVariable = "KORVEX_PRINTERS_FILE";

// The roles file: the variable's value when it is set and not empty, else
// "printers.json" in the machine's configuration folder.
base::Expected<std::filesystem::path> RolesFilePath();

// A path as UTF-8, for messages.
std::string PathText(const std::filesystem::path& path);

} // namespace korvex::printing
