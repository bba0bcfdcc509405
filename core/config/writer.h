#pragma once

// The printers file as the installer writes it: one role at a time, from the
// package's public properties, into whatever file is there, by the rules of
// the bridge's own reader (roles.h).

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

} // namespace korvex::config
