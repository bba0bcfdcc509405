#pragma once

// The printers file as the installer writes it: one printer role or the
// fingerprint reader at a time, from the package's public properties, into
// whatever file is there, by the rules of the bridge's own reader (roles.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::config {

// One role as the package's properties give it.
struct RoleSetting {
    std::string Role;     // "receipt" or "label"
    std::string Language; // empty: the role's default with a new queue, else left as it is
    std::string Queue;    // UTF-8; empty: the role's queue is left as it is
};

// The fingerprint reader as the package's properties give it.
enum class ReaderSwitch {
    Keep, // the member is left as it is (only a resolution is given)
    On,   // the member is there: the real reader
    Off,  // the member is taken out: the simulated reader
};
struct FingerprintSetting {
    ReaderSwitch Reader = ReaderSwitch::Keep;
    std::string Dpi; // as given, decimal; empty: left as it is
};

struct MergedFile {
    bool Changed = false;
    std::string Text;               // the whole file, UTF-8 JSON; empty when nothing changed
    std::vector<std::string> Notes; // lines for the install log
};

// The file's text with one role set: its queue and language replaced, every
// other member of the role and of the file kept (paper width, code table,
// address, other roles, members this bridge does not know). An existing text
// that is no JSON object with a "roles" object is replaced, and a note says
// so. A language alone changes a role that the file has, and nothing
// otherwise (a role without a queue is no role). Fails on a role or language
// the bridge does not know, and on a result the bridge's reader would refuse
// (say, a role "scanner" the file already held), with the reader's error as
// the cause: a file is only ever written as the bridge will take it.
base::Expected<MergedFile> SetRole(std::string_view existing, const RoleSetting& setting);

// The file's text with the "fingerprint" member set as the setting says,
// every other member of it and of the file kept, by the same rules as
// SetRole. A resolution alone changes a member that the file has, and
// nothing otherwise; a resolution with the reader turned off is refused. A
// resolution the bridge's reader would refuse fails without a cause (the
// property is at fault, the reader's range in the message); a result the
// reader refuses for what the file already held fails with the reader's
// error as the cause.
base::Expected<MergedFile> SetFingerprint(std::string_view existing, const FingerprintSetting& setting);

} // namespace korvex::config
