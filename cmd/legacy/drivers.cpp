#include "cmd/legacy/drivers.h"

#include "core/config/roles.h"
#include "platform/log.h"
#include "plugins/clinic/clinic.h"
#include "plugins/clinic/fingerprint.h"
#include "plugins/printers/queue_device.h"
#include "plugins/simulator/simulator.h"

namespace korvex::legacy {

namespace {

std::shared_ptr<plugin::Plugin> printer(std::shared_ptr<plugin::Plugin> simulated,
                                        const std::shared_ptr<const printing::Jobs>& jobs, printing::RoleKind role)
{
    if (!jobs || !jobs->Configured().Get(role))
        return simulated;
    return std::make_shared<printers::QueueDevice>(std::move(simulated), jobs, role);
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
    (void)registry.Register(simulator::New());
}

std::shared_ptr<plugin::Plugin> NewFingerprintReader(const std::optional<config::FingerprintSettings>& settings)
{
    if (!settings)
        return nullptr;
    clinic::FingerprintSettings reader;
    reader.Dpi = settings->Dpi;
    platform::log::Print("fingerprint reader: captures from the system's reader" +
                         (settings->Dpi ? " at " + std::to_string(*settings->Dpi) + " dpi" : std::string()));
    return clinic::NewRealFingerprintReader(reader);
}

config::Settings ReadSettings()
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
    return *settings ? **settings : config::Settings{};
}

} // namespace korvex::legacy
