#pragma once

#include <memory>

#include "core/plugin/plugin.h"
#include "core/printing/jobs.h"

namespace korvex::legacy {

// Registers the program's five drivers: the four clinic devices and the
// simulator. Their names are distinct, so no registration can fail. A role
// that the printing service has a queue for shows that queue's printer in
// place of the simulated one, under the same name.
void RegisterDrivers(plugin::Registry& registry, std::shared_ptr<const printing::Jobs> jobs = nullptr);

// The printers' roles from the roles file, read once at start. No file:
// none. A file that cannot be read or is wrong: one log line naming the file
// and the fault, and none, so that the bridge serves with simulated devices.
printing::Roles ReadPrinterRoles();

} // namespace korvex::legacy
