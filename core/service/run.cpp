// The run under the service manager: the bridge's hooks, the run itself and
// the event-log sink that its lines go to.
#include "core/service/service.h"

#include "platform/log.h"

namespace korvex::service {

namespace {

using namespace std::chrono_literals;

// Event identifiers, one for each level.
constexpr std::uint32_t kInformationEvent = 1;
constexpr std::uint32_t kWarningEvent = 2;
constexpr std::uint32_t kErrorEvent = 3;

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

base::Result Service::Run(Hooks& hooks)
{
    platform::ServiceHooks calls;
    calls.Start = [this, &hooks] { return hooks.Start(*this); };
    calls.Stop = [this, &hooks] { return hooks.Stop(*this); };
    return platform::RunAsService(definition_.Name, std::move(calls));
}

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

int Run(Service& handle, Hooks& hooks)
{
    auto eventLog = platform::NewEventLog(handle.definition().Name);
    return Run(handle, hooks, eventLog ? std::move(*eventLog) : nullptr);
}

int Run(Service& handle, Hooks& hooks, std::unique_ptr<platform::EventLog> eventLog)
{
    // Back to standard error when the run is over.
    struct Restore {
        std::shared_ptr<platform::log::Sink> sink;
        ~Restore() { platform::log::SetSink(std::move(sink)); }
    } restore;
    if (eventLog)
        restore.sink = platform::log::SetSink(std::make_shared<EventLogSink>(std::move(eventLog)));

    if (auto ran = handle.Run(hooks); !ran) {
        platform::log::Print("service run error: " + ran.error().Message(), platform::log::Level::Error);
        return 1;
    }
    return 0;
}

} // namespace korvex::service
