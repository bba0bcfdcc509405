#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/log.h"
#include "base/text.h"
#include "core/api/server.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"

namespace korvex::service {

class Service;

// What the service wrapper calls when the process runs as a service.
class Hooks {
public:
    virtual ~Hooks() = default;
    virtual base::Result Start(Service& handle) = 0;
    virtual base::Result Stop(Service& handle) = 0;
};

// The hooks that start and stop the bridge's server. Start is called once,
// then Stop. They log what an administrator looks for in a service's log:
// "<service> started, serving <address>" once the server listens, the
// server's end, and "<service> stopped".
struct program final : Hooks {
    std::shared_ptr<api::Server> server;

    explicit program(std::shared_ptr<api::Server> s) : server(std::move(s)) {}
    ~program() override;

    // Starts the server on the server task and returns at once.
    base::Result Start(Service& handle) override;
    // Closes the server and waits for the server task to end.
    base::Result Stop(Service& handle) override;

private:
    // Ends the server task before joining it: a Stop that came before the
    // server was listening found nothing to close, so Stop is repeated until
    // the task is over.
    void endServerTask();

    std::atomic<bool> serverDone_{false};
    std::jthread task_;
    // Watches for the server to listen; it learns that only from Port().
    std::jthread announcer_;
};

// The service definition.
struct Definition {
    std::string Name;
    std::string DisplayName;
    std::string Description;
};

// The monotonic clock that the stop wait reads and sleeps on.
class Timer {
public:
    virtual ~Timer() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void SleepUntil(std::chrono::steady_clock::time_point t) = 0;
};

// The service handle: the definition, the hooks and the system's service
// manager. Not thread-safe; a control action runs alone in its process.
class Service {
public:
    Service(Definition definition, std::unique_ptr<Hooks> hooks, std::unique_ptr<platform::ServiceManager> manager,
            std::unique_ptr<Timer> timer);
    ~Service();

    // The text form used in messages: the display name, else the name.
    std::string String() const;
    const Definition& definition() const { return definition_; }

    // One control action; see Control below.
    base::Result Control(std::string_view action);
    // Runs under the service manager until stopped; see Run below.
    base::Result Run();

private:
    base::Result install();
    base::Result uninstall();
    base::Result start();
    base::Result stop();
    base::Result restart();
    base::Result stopAndWait(platform::ServiceHandle& service);
    base::Result withControlHandles(const std::function<base::Result(platform::ServiceHandle&)>& action);
    std::chrono::milliseconds stopTimeout();

    Definition definition_;
    std::unique_ptr<Hooks> hooks_;
    std::unique_ptr<platform::ServiceManager> manager_;
    std::unique_ptr<Timer> timer_;
};

// Builds a service handle; fails only for a definition without a name, as
// "failed to create service wrapper: %w".
base::Expected<std::shared_ptr<Service>> NewWrapper(Definition definition, std::unique_ptr<Hooks> hooks,
                                                    std::unique_ptr<platform::ServiceManager> manager,
                                                    std::unique_ptr<Timer> timer);

// The bridge's service around the server, on the system's service manager.
// Error: "failed to create service wrapper: %w".
base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<api::Server> server);
// The same on a given service manager and clock.
base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<api::Server> server,
                                                    std::unique_ptr<platform::ServiceManager> manager,
                                                    std::unique_ptr<Timer> timer);

// Performs one control action ("install", "uninstall", "start", "stop",
// "restart", exactly); every failure comes back as "Failed to %s %v: %v".
base::Result Control(Service& handle, std::string_view action);

// True when the service manager launched this process.
bool LaunchedByServiceManager();

// The logger's sink while the process runs as a service, which has no
// standard error: every line becomes an event of the Application log under
// the service's source, error lines as error events, warnings as warning
// events, the rest as information events.
class EventLogSink final : public platform::log::Sink {
public:
    explicit EventLogSink(std::unique_ptr<platform::EventLog> log) : log_(std::move(log)) {}
    void Write(platform::log::Level level, std::string_view message) override;

private:
    std::unique_ptr<platform::EventLog> log_;
};

// Runs the service under the service manager until it is stopped; returns
// the process's exit status: 0, or 1 after logging why the process could
// not run as a service. Meanwhile the lines go to the event log under the
// service's name, and launches reach the user signed in at the console.
int Run(Service& handle);
// The same with a given event log; none keeps the lines on standard error.
int Run(Service& handle, std::unique_ptr<platform::EventLog> eventLog);

} // namespace korvex::service
