#include "cmd/legacy/drivers.h"

#include "core/printing/device.h"
#include "platform/log.h"
#include "plugins/clinic/clinic.h"
#include "plugins/clinic/fingerprint.h"
#include "plugins/fake/fake.h"

namespace korvex::legacy {

namespace {

std::shared_ptr<plugin::Plugin> printer(std::shared_ptr<plugin::Plugin> simulated,
                                        const std::shared_ptr<const printing::Jobs>& jobs, printing::RoleKind role)
{
    if (!jobs || !jobs->Configured().Get(role))
        return simulated;
    return std::make_shared<printing::QueueDevice>(std::move(simulated), jobs, role);
}

} // namespace

void RegisterDrivers(plugin::Registry& registry, std::shared_ptr<const printing::Jobs> jobs,
                     std::shared_ptr<plugin::Plugin> fingerprintReader)
{
    (void)registry.Register(printer(clinic::NewThermalPrinter(), jobs, printing::RoleKind::Receipt));
    (void)registry.Register(printer(clinic::NewBarcodePrinter(), jobs, printing::RoleKind::Label));
    if (fingerprintReader)
        (void)registry.Register(std::move(fingerprintReader));
    else
        (void)registry.Register(clinic::NewFingerprintScanner());
    (void)registry.Register(clinic::NewEFDMachine());
    (void)registry.Register(fake::New());
}

std::shared_ptr<plugin::Plugin> NewFingerprintReader(const std::optional<printing::FingerprintConfig>& config)
{
    if (!config)
        return nullptr;
    clinic::FingerprintSettings settings;
    settings.Dpi = config->Dpi;
    platform::log::Print("fingerprint reader: captures from the system's reader" +
                         (config->Dpi ? " at " + std::to_string(*config->Dpi) + " dpi" : std::string()));
    return clinic::NewRealFingerprintReader(settings);
}

printing::Roles ReadPrinterRoles()
{
    auto path = printing::RolesFilePath();
    if (!path) {
        platform::log::Print("printers file: " + path.error().Message() + "; the printers stay simulated",
                             platform::log::Level::Warning);
        return {};
    }
    auto roles = printing::LoadRoles(*path);
    if (!roles) {
        platform::log::Print("printers file " + printing::PathText(*path) + ": " + roles.error().Message() +
                                 "; the printers stay simulated",
                             platform::log::Level::Error);
        return {};
    }
    return roles->value_or(printing::Roles{});
}

} // namespace korvex::legacy
