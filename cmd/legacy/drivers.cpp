#include "cmd/legacy/drivers.h"

#include "core/config/roles.h"
#include "core/printing/device.h"
#include "platform/log.h"
#include "plugins/clinic/clinic.h"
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

void RegisterDrivers(plugin::Registry& registry, std::shared_ptr<const printing::Jobs> jobs)
{
    (void)registry.Register(printer(clinic::NewThermalPrinter(), jobs, printing::RoleKind::Receipt));
    (void)registry.Register(printer(clinic::NewBarcodePrinter(), jobs, printing::RoleKind::Label));
    (void)registry.Register(clinic::NewFingerprintScanner());
    (void)registry.Register(clinic::NewEFDMachine());
    (void)registry.Register(fake::New());
}

printing::Roles ReadPrinterRoles()
{
    auto path = config::SettingsFilePath();
    if (!path) {
        platform::log::Print("printers file: " + path.error().Message() + "; the printers stay simulated",
                             platform::log::Level::Warning);
        return {};
    }
    auto settings = config::LoadSettings(*path);
    if (!settings) {
        platform::log::Print("printers file " + config::PathText(*path) + ": " + settings.error().Message() +
                                 "; the printers stay simulated",
                             platform::log::Level::Error);
        return {};
    }
    return *settings ? (*settings)->Printers : printing::Roles{};
}

} // namespace korvex::legacy
