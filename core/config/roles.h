#pragma once

// The workstation's printers file: which of its printers serves as the
// receipt printer and which as the label printer, in one machine-wide file
// that IT or the installer writes and the bridge reads:
//
//   {"roles": {"receipt": {"queue": "NAME", "language": "escpos"},
//              "label":   {"queue": "NAME", "language": "zpl"}}}
//
// A role left out is simulated. Members the bridge does not know are
// ignored, so that the file can grow; roles and languages it does not know
// are refused, so that a typing mistake does not pass unseen. These are the
// file's one set of rules: the bridge reads by them, and the installer
// (writer.h) checks what it writes with this same reader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "core/compose/code_table.h"
#include "core/compose/receipt.h"
#include "core/config/errors.h"

namespace korvex::config {

enum class Language { EscPos, Zpl, Tspl };

// The language's name in the file: "escpos", "zpl", "tspl".
std::string_view LanguageName(Language language);
std::optional<Language> ParseLanguage(std::string_view name);

enum class RoleKind { Receipt, Label };

// The name of a role in the file and in print requests: "receipt", "label".
std::string_view RoleName(RoleKind kind);
std::optional<RoleKind> ParseRoleKind(std::string_view name);

// A role's language when the file gives none: ESC/POS for receipts, ZPL for labels.
Language DefaultLanguage(RoleKind kind);

// One role's printer and what composing a job for it needs.
struct Role {
    RoleKind Kind = RoleKind::Receipt;
    // The spooler's queue name, UTF-8; empty when the role has only an address.
    std::string Queue;
    // host:port of a network printer's raw port (address.h); empty when none.
    // With both, jobs go to the address.
    std::string Address;
    Language Lang = Language::EscPos;

    // Receipt printers.
    int PaperWidthDots = 576; // 80 mm paper; 384 for 58 mm
    compose::CodeTable Table = compose::CodeTable::PC437;
    int CodeTableNumber = 0; // the "ESC t n" number of Table on this printer
    // "codes": "native" or "image" (QR codes and barcodes drawn by the
    // bridge); "imageCommand": "raster", "graphics" or "column".
    compose::CodesAs Codes = compose::CodesAs::Native;
    compose::ImageCommand Images = compose::ImageCommand::Raster;

    // Label printers.
    int WidthMm = 50;
    int HeightMm = 30;
    int Dpmm = 8; // 203 dpi; 12 for 300 dpi
};

// The roles that a file configures; a role absent here is simulated.
struct Roles {
    std::optional<Role> Receipt;
    std::optional<Role> Label;

    const std::optional<Role>& Get(RoleKind kind) const { return kind == RoleKind::Receipt ? Receipt : Label; }
    bool Empty() const { return !Receipt && !Label; }
};

// The fingerprint reader's settings.
struct FingerprintSettings {
    std::optional<int> Dpi; // absent: the reader's own
};

// What the file configures, one field per top-level member the bridge knows.
struct Settings {
    Roles Printers; // "roles"
    // "fingerprint": the real reader, turned on by the member (an object, {}
    // for its defaults); absent, the reader is simulated. A file with only
    // this member needs no "roles".
    std::optional<FingerprintSettings> Fingerprint;
};

// A role's settings (language, paper, label stock) from a JSON object of the
// file's own members for them, over what role holds: for a printer described
// by a request rather than the file. Unlike the file, the object may hold
// nothing else: a misspelt member is refused, not ignored. Errors:
// BadSetting, UnknownLanguage, with at naming the object.
base::Result ApplySettings(const nlohmann::json& members, std::string_view at, Role& role);

// The settings in a file's text; an error with one of the codes of Errc
// whose message names the fault (and the role or member at fault).
base::Expected<Settings> ParseSettings(std::string_view text);

// The settings in the file at path; nullopt when there is no file there.
base::Expected<std::optional<Settings>> LoadSettings(const std::filesystem::path& path);

// The file's name in the machine's configuration folder.
inline constexpr const char* kFileName = "printers.json";

// The variable that points the bridge at another printers file (for tests;
// the command line does not offer it).
inline constexpr const char* kFileVariable = "KORVEX_PRINTERS_FILE";

// The printers file: the variable's value when it is set and not empty, else
// kFileName in the machine's configuration folder.
base::Expected<std::filesystem::path> SettingsFilePath();

// A path as UTF-8, for messages.
std::string PathText(const std::filesystem::path& path);

} // namespace korvex::config
