#include "core/service/service.h"

#include "platform/log.h"
#include "platform/launcher.h"

namespace korvex::service {

namespace {

using namespace std::chrono_literals;

class SteadyTimer final : public Timer {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void SleepUntil(std::chrono::steady_clock::time_point t) override { std::this_thread::sleep_until(t); }
};

// Event identifiers, one for each level.
constexpr std::uint32_t kInformationEvent = 1;
constexpr std::uint32_t kWarningEvent = 2;
constexpr std::uint32_t kErrorEvent = 3;

Definition bridgeDefinition()
{
    return Definition{
        "KorvexBridge",
        "Korvex Clinic Bridge Service",
        "Background hardware integration bridge for Korvex Health Suite (X-ray, sensors, biometrics).",
    };
}

} // namespace

program::~program() { endServerTask(); }

void program::endServerTask()
{
    if (!task_.joinable())
        return;
    while (!serverDone_.load()) {
        (void)server->Stop();
        std::this_thread::sleep_for(20ms);
    }
    task_.join();
    announcer_.request_stop();
    if (announcer_.joinable())
        announcer_.join();
}

base::Result program::Start(Service& handle)
{
    task_ = std::jthread([this] {
        base::Error err = server->Start();
        // The end that Stop asks for is no error of the service's.
        bool closed = err.Is(base::Errc::ServerClosed);
        platform::log::Print("server stopped with error: " + err.Message(),
                         closed ? platform::log::Level::Info : platform::log::Level::Error);
        serverDone_.store(true);
    });
    announcer_ = std::jthread([this, name = handle.String()](std::stop_token stop) {
        while (!stop.stop_requested() && !serverDone_.load()) {
            if (std::uint16_t port = server->Port()) {
                platform::log::Print(name + " started, serving http://127.0.0.1:" + std::to_string(port));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    return {};
}

base::Result program::Stop(Service& handle)
{
    if (auto stopped = server->Stop(); !stopped)
        return stopped;
    // The server's own last line comes before the service's.
    endServerTask();
    platform::log::Print(handle.String() + " stopped");
    return {};
}

base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<api::Server> server,
                                                    std::unique_ptr<platform::ServiceManager> manager,
                                                    std::unique_ptr<Timer> timer)
{
    return NewWrapper(bridgeDefinition(), std::make_unique<program>(std::move(server)), std::move(manager),
                      std::move(timer));
}

base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<api::Server> server)
{
    return NewService(std::move(server), platform::NewServiceManager(), std::make_unique<SteadyTimer>());
}

base::Result Control(Service& handle, std::string_view action) { return handle.Control(action); }

bool LaunchedByServiceManager() { return platform::LaunchedByServiceManager(); }

void EventLogSink::Write(platform::log::Level level, std::string_view message)
{
    // The install registers the source with the system's message file
    // (AddEventSource), whose events 1 to 1000 show the text as it stands.
    switch (level) {
    case platform::log::Level::Error:
        log_->Report(platform::EventType::Error, kErrorEvent, message);
        break;
    case platform::log::Level::Warning:
        log_->Report(platform::EventType::Warning, kWarningEvent, message);
        break;
    case platform::log::Level::Info:
        log_->Report(platform::EventType::Information, kInformationEvent, message);
        break;
    }
}

int Run(Service& handle)
{
    auto eventLog = platform::NewEventLog(handle.definition().Name);
    return Run(handle, eventLog ? std::move(*eventLog) : nullptr);
}

int Run(Service& handle, std::unique_ptr<platform::EventLog> eventLog)
{
    // Back to standard error and the own session when the run is over.
    struct Restore {
        std::shared_ptr<platform::log::Sink> sink;
        ~Restore()
        {
            platform::SetLaunchSession(platform::LaunchSession::Own);
            platform::log::SetSink(std::move(sink));
        }
    } restore;
    if (eventLog)
        restore.sink = platform::log::SetSink(std::make_shared<EventLogSink>(std::move(eventLog)));
    platform::SetLaunchSession(platform::LaunchSession::ConsoleUser);

    if (auto ran = handle.Run(); !ran) {
        platform::log::Print("service run error: " + ran.error().Message(), platform::log::Level::Error);
        return 1;
    }
    return 0;
}

} // namespace korvex::service
