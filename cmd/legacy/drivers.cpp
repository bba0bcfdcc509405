#include "cmd/legacy/drivers.h"

#include "plugins/clinic/clinic.h"
#include "plugins/fake/fake.h"

namespace korvex::legacy {

void RegisterDrivers(plugin::Registry& registry)
{
    (void)registry.Register(clinic::NewThermalPrinter());
    (void)registry.Register(clinic::NewBarcodePrinter());
    (void)registry.Register(clinic::NewFingerprintScanner());
    (void)registry.Register(clinic::NewEFDMachine());
    (void)registry.Register(fake::New());
}

} // namespace korvex::legacy
