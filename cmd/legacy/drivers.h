#pragma once

#include <memory>
#include <optional>

#include "core/config/roles.h"
#include "core/plugin/plugin.h"
#include "core/printing/jobs.h"

namespace korvex::legacy {

// Registers the program's five drivers: the four clinic devices and the
// simulator. Their names are distinct, so no registration can fail. A role
// that the printing service has a queue for shows that queue's printer in
// place of the simulated one, under the same name; so does the real
// fingerprint reader when there is one.
void RegisterDrivers(plugin::Registry& registry, std::shared_ptr<const printing::Jobs> jobs = nullptr,
                     std::shared_ptr<plugin::Plugin> fingerprintReader = nullptr);

// The real fingerprint reader when the roles file turns it on, else null
// (the reader stays simulated).
std::shared_ptr<plugin::Plugin> NewFingerprintReader(const std::optional<config::FingerprintSettings>& settings);

// The printers' roles from the roles file, read once at start. No file:
// none. A file that cannot be read or is wrong: one log line naming the file
// and the fault, and none, so that the bridge serves with simulated devices.
config::Settings ReadSettings();

} // namespace korvex::legacy
