#include "platform/config_folder.h"

#include <cstdlib>

namespace korvex::platform {

base::Expected<std::filesystem::path> MachineConfigFolder() { return std::filesystem::path("/etc/korvex-bridge"); }

std::optional<std::filesystem::path> PathFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace korvex::platform
