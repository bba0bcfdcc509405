// The run under the service manager: the bridge's hooks, the run itself and
// the event-log sink that its lines go to.

#include "base/signal.h"
#include "core/service/service.h"
#include "platform/log.h"
#include "platform/sockets.h"

namespace korvex::service {

namespace {

using namespace std::chrono_literals;

// Event identifiers, one for each level.
constexpr std::uint32_t kInformationEvent = 1;
constexpr std::uint32_t kWarningEvent = 2;
constexpr std::uint32_t kErrorEvent = 3;

std::string holderText(const std::optional<platform::PortHolder>& holder)
{
    if (!holder)
        return "another program";
    std::string text = holder->Image.empty() ? "a program" : holder->Image;
    text += " (process " + std::to_string(holder->ProcessId);
    if (holder->Session)
        text += ", session " + std::to_string(*holder->Session);
    return text + ")";
}

} // namespace

ServerHooks::~ServerHooks() { endServerTask(); }

void ServerHooks::endServerTask()
{
    if (!task_.joinable())
        return;
    task_.request_stop(); // no more tries of a taken port
    while (!serverDone_.load()) {
        (void)server->Stop();
        std::this_thread::sleep_for(20ms);
    }
    task_.join();
}

void ServerHooks::serve(std::stop_token stop)
{
    const auto giveUp = std::chrono::steady_clock::now() + retry.For;
    bool warned = false;
    for (;;) {
        base::Error err = server->Start();
        // Start returns with nothing listening only when the listen failed.
        const bool listened = server->Port() != 0;
        if (!listened && platform::IsAddressInUse(err.Code()) && std::chrono::steady_clock::now() < giveUp &&
            !stop.stop_requested()) {
            if (!warned)
                platform::log::Print("port " + std::to_string(port) + " is in use; trying again every " +
                                         std::to_string(retry.Every.count()) + " ms for " +
                                         std::to_string(retry.For.count()) + " ms",
                                     platform::log::Level::Warning);
            warned = true;
            base::SleepUnlessStopped(stop, retry.Every);
            continue;
        }
        if (listened) {
            // The end that Stop asks for is no error of the service's.
            bool closed = err.Is(base::Errc::ServerClosed);
            platform::log::Print("server stopped with error: " + err.Message(),
                                 closed ? platform::log::Level::Info : platform::log::Level::Error);
        } else {
            listenError_ = std::move(err);
        }
        serverDone_.store(true);
        return;
    }
}

base::Result ServerHooks::Start(Service& handle)
{
    task_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
    // Port() tells when the server listens; the task's end, that it never will.
    while (!serverDone_.load() || server->Port() != 0) {
        if (std::uint16_t listening = server->Port()) {
            platform::log::Print(handle.String() + " started, serving http://127.0.0.1:" + std::to_string(listening));
            return {};
        }
        std::this_thread::sleep_for(10ms);
    }
    task_.join();
    const base::Error& err = *listenError_;
    std::string why = handle.String() + " cannot listen on port " + std::to_string(port);
    std::error_code code = err.Code();
    if (platform::IsAddressInUse(err.Code())) {
        why += ", which is in use by " + holderText(platform::ListenerOf(static_cast<std::uint16_t>(port)));
        code = std::make_error_code(std::errc::address_in_use);
    }
    why += "; the service stops: " + err.Message();
    platform::log::Print(why, platform::log::Level::Error);
    return base::Fail(base::Error(std::move(why), code));
}

base::Result ServerHooks::Stop(Service& handle)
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
    case platform::log::Level::Error: log_->Report(platform::EventType::Error, kErrorEvent, message); break;
    case platform::log::Level::Warning: log_->Report(platform::EventType::Warning, kWarningEvent, message); break;
    case platform::log::Level::Info: log_->Report(platform::EventType::Information, kInformationEvent, message); break;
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
