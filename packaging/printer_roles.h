#pragma once

// The printers' roles file as the installer writes it: one role at a time,
// from the package's public properties, into whatever file is there.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::packaging {

// One role as the package's properties give it.
struct RoleSetting {
    std::string Role;     // "receipt" or "label"
    std::string Language; // empty: the role's default with a new queue, else left as it is
    std::string Queue;    // UTF-8; empty: the role's queue is left as it is
};

// What the install does: the role, and the folder that holds printers.json.
struct RoleAction {
    RoleSetting Setting;
    std::string Folder;
};

// The custom action's data, "ROLE|LANGUAGE|FOLDER|QUEUE": the first three
// never hold a "|" (a Windows path cannot), so the queue is everything after
// the third, whatever it holds.
base::Expected<RoleAction> ParseRoleAction(std::string_view data);

struct MergedRoles {
    bool Changed = false;
    std::string Text;               // the whole file, UTF-8 JSON; empty when nothing changed
    std::vector<std::string> Notes; // lines for the install log
};

// The roles file's text with one role set: its queue and language replaced,
// every other member of the role and of the file kept (paper width, code
// table, address, other roles). An existing text that is no JSON object with
// a "roles" object is replaced, and a note says so. A language alone changes
// a role that the file has, and nothing otherwise (a role without a queue is
// no role). Fails on a role or language the bridge does not know.
base::Expected<MergedRoles> SetRole(std::string_view existing, const RoleSetting& setting);

} // namespace korvex::packaging
