// The service handle: its definition, the bridge's, and its construction.
#include "core/service/service.h"

#include <thread>

namespace korvex::service {

namespace {

// Steady time never jumps when the system's date is set, so a deadline computed from Now() stays
// right for SleepUntil.
class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    // A time already past returns at once.
    void SleepUntil(std::chrono::steady_clock::time_point t) override { std::this_thread::sleep_until(t); }
};

// Name is the key that Service::Run and the event log use, so changing it separates the program
// from an entry installed under the old one.
Definition bridgeDefinition()
{
    return Definition{
        "KorvexBridge",
        "Korvex Clinic Bridge Service",
        "Background hardware integration bridge for Korvex Health Suite (X-ray, sensors, biometrics).",
    };
}

} // namespace

Service::Service(Definition definition, std::unique_ptr<platform::ServiceManager> manager, std::unique_ptr<Clock> clock)
    : definition_(std::move(definition)), manager_(std::move(manager)), clock_(std::move(clock))
{ }

Service::~Service() = default;

std::string Service::String() const
{
    // The bridge logs "Korvex Clinic Bridge Service started, ..."; a definition {"KorvexBridge",
    // "", ""} logs "KorvexBridge started, ...".
    return definition_.DisplayName.empty() ? definition_.Name : definition_.DisplayName;
}

base::Expected<std::shared_ptr<Service>>
NewService(Definition definition, std::unique_ptr<platform::ServiceManager> manager, std::unique_ptr<Clock> clock)
{
    // Only the name is required, since String() falls back on it when the display name is empty.
    if (definition.Name.empty())
        return base::Fail(
            base::Error::Wrap("failed to create service wrapper: no service name", base::Error("no service name")));
    return std::make_shared<Service>(std::move(definition), std::move(manager), std::move(clock));
}

base::Expected<std::shared_ptr<Service>> NewService(std::unique_ptr<platform::ServiceManager> manager,
                                                    std::unique_ptr<Clock> clock)
{
    // The bridge's definition has a name, so the name check passes here.
    return NewService(bridgeDefinition(), std::move(manager), std::move(clock));
}

base::Expected<std::shared_ptr<Service>> NewService()
{
    return NewService(platform::NewServiceManager(), std::make_unique<SteadyClock>());
}

} // namespace korvex::service
