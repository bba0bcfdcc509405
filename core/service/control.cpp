// The control actions on the system's service manager.
#include <algorithm>
#include <cstdint>

#include "core/service/service.h"
#include "platform/command_line.h"
#include "platform/log.h"

namespace korvex::service {

namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
namespace access = platform::access;

constexpr auto kDefaultStopTimeout = 20000ms;
constexpr auto kPollInterval = 50ms;
// The wait allows two poll intervals beyond the time-out.
constexpr auto kStopSlack = 2 * kPollInterval;

// Rights for start, stop and restart.
constexpr std::uint32_t kControlManagerAccess = access::ManagerConnect | access::ManagerEnumerateService;
constexpr std::uint32_t kControlServiceAccess =
    access::ServiceQueryConfig | access::ServiceQueryStatus | access::ServiceStart | access::ServiceStop;

// Keeps the system's code with a message of our own.
base::Error withMessage(std::string message, const base::Error& cause)
{
    return base::Error(std::move(message), cause.Code());
}

// Whether a service's command line starts the program at path: its first
// word, quoted or not, names the same file (Windows compares paths without
// regard to case). An unquoted path with spaces, which the service manager
// also accepts, counts when the whole path leads the line.
bool startsProgram(std::string_view command, std::string_view path)
{
    auto same = [](std::string_view a, std::string_view b) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
    };
    while (!command.empty() && command.front() == ' ')
        command.remove_prefix(1);
    if (command.starts_with('"')) {
        command.remove_prefix(1);
        return same(command.substr(0, command.find('"')), path);
    }
    if (command.size() >= path.size() && same(command.substr(0, path.size()), path) &&
        (command.size() == path.size() || command[path.size()] == ' '))
        return true;
    return same(command.substr(0, command.find(' ')), path);
}

} // namespace

base::Result Service::Control(std::string_view action)
{
    base::Result result;
    if (action == "install")
        result = install();
    else if (action == "uninstall")
        result = uninstall();
    else if (action == "start")
        result = start();
    else if (action == "stop")
        result = stop();
    else if (action == "restart")
        result = restart();
    else
        result = base::Fail(base::Error("Unknown action " + std::string(action), base::Errc::UnknownAction));
    if (!result) {
        std::string message = "Failed to " + std::string(action) + " " + String() + ": " + result.error().Message();
        return base::Fail(base::Error::Wrap(std::move(message), std::move(result.error())));
    }
    return {};
}

base::Result Service::install()
{
    auto exe = manager_->ExecutablePath();
    if (!exe)
        return base::Fail(exe.error());
    auto manager = manager_->OpenManager(access::ManagerAll);
    if (!manager)
        return base::Fail(manager.error());
    if (auto existing = (*manager)->OpenServiceEntry(definition_.Name, access::ServiceQueryConfig))
        return refuseExisting(**existing, *exe);

    platform::ServiceEntry entry;
    entry.Name = definition_.Name;
    entry.DisplayName = definition_.DisplayName;
    entry.CommandLine = platform::EscapeArg(*exe);
    auto created = (*manager)->CreateServiceEntry(entry);
    if (!created)
        return base::Fail(created.error());
    platform::ServiceHandle& service = **created;
    if (auto described = service.SetDescription(definition_.Description); !described) {
        (void)service.Delete();
        return described;
    }

    auto eventLog = manager_->AddEventSource(definition_.Name);
    // A source left over from an earlier install is as good as a new one.
    if (!eventLog && !eventLog.error().Is(std::errc::file_exists)) {
        (void)service.Delete();
        return base::Fail(withMessage("SetupEventLogSource() failed: " + eventLog.error().Message(), eventLog.error()));
    }
    return {};
}

// An entry of this name is never taken over: a script that installs by hand
// learns that one is there (the package looks first, and installs only
// where there is none). One that starts another program is named, with
// how to remove it.
base::Result Service::refuseExisting(platform::ServiceHandle& existing, const std::string& exe)
{
    const std::string exists = "service " + definition_.Name + " already exists";
    auto command = existing.CommandLine();
    if (command && !startsProgram(*command, exe))
        return base::Fail(exists + " and runs another program (" + *command + "); uninstall that one first (" + exe +
                          " -service uninstall, or sc delete " + definition_.Name + ")");
    return base::Fail(exists);
}

base::Result Service::uninstall()
{
    auto manager = manager_->OpenManager(access::ManagerAll);
    if (!manager)
        return base::Fail(manager.error());
    auto service = (*manager)->OpenServiceEntry(definition_.Name, access::ServiceAll);
    if (!service)
        return base::Fail(withMessage("service " + definition_.Name + " is not installed", service.error()));
    if (auto deleted = (*service)->Delete(); !deleted)
        return deleted;

    if (auto removed = manager_->RemoveEventSource(definition_.Name); !removed)
        return base::Fail(withMessage("RemoveEventLogSource() failed: " + removed.error().Message(), removed.error()));
    return {};
}

// Opens the manager and the service with the rights of start, stop and
// restart, runs the action on the service, then closes both.
base::Result Service::withControlHandles(const std::function<base::Result(platform::ServiceHandle&)>& action)
{
    auto manager = manager_->OpenManager(kControlManagerAccess);
    if (!manager)
        return base::Fail(manager.error());
    auto service = (*manager)->OpenServiceEntry(definition_.Name, kControlServiceAccess);
    if (!service)
        return base::Fail(service.error());
    return action(**service);
}

base::Result Service::start()
{
    return withControlHandles([](platform::ServiceHandle& service) { return service.Start(); });
}

base::Result Service::stop()
{
    return withControlHandles([this](platform::ServiceHandle& service) { return stopAndWait(service); });
}

base::Result Service::restart()
{
    return withControlHandles([this](platform::ServiceHandle& service) -> base::Result {
        if (auto stopped = stopAndWait(service); !stopped)
            return stopped;
        return service.Start();
    });
}

// Sends the stop request and polls until the service reports stopped. A
// service still running or stopping when the allowance runs out is a failed
// stop: a restart must not go on to a start that the manager would refuse.
base::Result Service::stopAndWait(platform::ServiceHandle& service)
{
    auto state = service.ControlStop();
    if (!state)
        return base::Fail(state.error());
    const auto allowance = std::max(stopTimeout(), 0ms) + kStopSlack;
    const auto begin = clock_->Now();
    const auto deadline = begin + allowance;
    auto tick = begin;
    while (*state != ServiceState::Stopped) {
        // Ticks missed while a query was slow are dropped, as a ticker does.
        tick = std::max(tick + kPollInterval, clock_->Now());
        if (tick >= deadline) {
            clock_->SleepUntil(deadline);
            return base::Fail("the service did not stop within " + std::to_string(allowance.count()) + " ms");
        }
        clock_->SleepUntil(tick);
        state = service.QueryState();
        if (!state)
            return base::Fail(state.error());
    }
    return {};
}

// Read afresh for every stop: an administrator may change it at any time.
std::chrono::milliseconds Service::stopTimeout() { return manager_->StopTimeout().value_or(kDefaultStopTimeout); }

} // namespace korvex::service
