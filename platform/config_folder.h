#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace korvex::platform {

// The machine-wide folder of the bridge's configuration: readable by every
// user and by the service, writable by administrators only.
// Windows: "%ProgramData%\Korvex Clinic Bridge"; elsewhere: "/etc/korvex-bridge".
base::Expected<std::filesystem::path> MachineConfigFolder();

// A path from the environment variable of that name; nullopt when it is not
// set or empty. On Windows the variable is read as UTF-16, so a path with
// letters outside the system's code page survives.
std::optional<std::filesystem::path> PathFromEnvironment(const char* name);

} // namespace korvex::platform
