#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/rawport/rawport.h"

namespace korvex::rawport {

// What a printer says about itself on its raw port. The spooler cannot tell
// this: to it an idle thermal printer with no paper is ready.
struct PrinterStatus {
    bool Reachable = false;
    bool Readable = false; // the answer had the shape the language gives it
    bool Offline = false;
    bool CoverOpen = false; // a receipt printer's cover, a label printer's head
    bool PaperOut = false;
    bool PaperNearEnd = false;
    bool Paused = false;
    bool RibbonOut = false;
    bool Error = false; // the printer reports an error of its own (cutter, head temperature, memory)
    // ESC/POS only: the level of the drawer kick connector's pin 3, whose
    // meaning (open or closed) depends on the drawer's wiring.
    std::optional<bool> DrawerSensorHigh;
    std::string Detail; // why it is unreachable or unreadable

    // The one state the API shows, the most pressing first: "unreachable",
    // "unreadable", "cover-open", "paper-out", "ribbon-out", "error",
    // "paused", "offline", "paper-near-end", "ready".
    std::string_view State() const;
    // Ready to print: reachable and none of the above but a near end.
    bool Ready() const { return State() == "ready" || State() == "paper-near-end"; }
};

// The three answers to DLE EOT 1, 2 and 4 (printer, offline cause, paper
// sensor), one byte each; unreadable unless each has its fixed bits.
PrinterStatus ReadEscPosStatus(std::string_view answers);

// The answer to ~HS: three lines, each framed by STX and ETX CR LF.
PrinterStatus ReadZplHostStatus(std::string_view answer);

// The answer to <ESC>!?: one byte of flags (head or cover open, paper jam,
// paper out, ribbon out, paused, printing); 0 is ready.
PrinterStatus ReadTsplStatus(std::string_view answer);

enum class StatusLanguage { EscPos, Zpl, Tspl };

// Asks the printer at the address, within the port's limits; a printer that
// cannot be reached, does not answer in time or closes at once is
// "unreachable", with the reason in Detail; one that answers something else,
// or stops short of a whole answer, is "unreadable".
PrinterStatus QueryStatus(RawPort& port, const Address& address, StatusLanguage language);

} // namespace korvex::rawport
