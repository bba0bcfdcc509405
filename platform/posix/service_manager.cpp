#include "platform/service_manager.h"

namespace korvex::platform {

namespace {

constexpr std::string_view kUnavailable = "the service manager is only available on Windows";

// Every action begins by opening the manager or by looking for the
// executable, so each of them ends there with the one message.
class NoServiceManager final : public ServiceManager {
public:
    base::Expected<std::unique_ptr<ManagerHandle>> OpenManager(std::uint32_t) override
    {
        return base::Fail(std::string(kUnavailable));
    }
    base::Expected<std::string> ExecutablePath() override { return base::Fail(std::string(kUnavailable)); }
    base::Result AddEventSource(std::string_view) override { return base::Fail(std::string(kUnavailable)); }
    base::Result RemoveEventSource(std::string_view) override { return base::Fail(std::string(kUnavailable)); }
    std::optional<std::chrono::milliseconds> StopTimeout() override { return std::nullopt; }
};

} // namespace

std::unique_ptr<ServiceManager> NewServiceManager() { return std::make_unique<NoServiceManager>(); }

bool LaunchedByServiceManager() { return false; }

base::Result RunAsService(std::string_view, ServiceHooks) { return base::Fail(std::string(kUnavailable)); }

// Only the Windows service writes to an event log; here the lines stay on
// standard error.
base::Expected<std::unique_ptr<EventLog>> NewEventLog(std::string_view)
{
    return base::Fail(std::string("the event log is only available on Windows"));
}

} // namespace korvex::platform
