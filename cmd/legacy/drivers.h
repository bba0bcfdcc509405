#pragma once

#include "core/plugin/plugin.h"

namespace korvex::legacy {

// Registers the program's five drivers: the four clinic devices and the
// simulator. Their names are distinct, so no registration can fail.
void RegisterDrivers(plugin::Registry& registry);

} // namespace korvex::legacy
