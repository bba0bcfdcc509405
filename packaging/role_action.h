#pragma once

// The data the package hands its printer-role action.

#include <string_view>

#include "base/error.h"
#include "core/config/writer.h"

namespace korvex::packaging {

// The custom action's data, "ROLE|LANGUAGE|QUEUE": the first two never hold
// a "|", so the queue is everything after the second, whatever it holds.
base::Expected<config::RoleSetting> ParseRoleAction(std::string_view data);

} // namespace korvex::packaging
