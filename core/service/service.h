#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "core/api/server.h"
#include "platform/log.h"
#include "platform/service_manager.h"

namespace korvex::service {

class Service;

// What the service calls when the process runs under the service manager.
class Hooks {
public:
    virtual ~Hooks() = default;
    virtual base::Result Start(Service& handle) = 0;
    virtual base::Result Stop(Service& handle) = 0;
};

// How long the start keeps trying a port that another program holds: at
// boot, a program that held it may still be letting it go.
struct PortRetry {
    std::chrono::milliseconds For = std::chrono::seconds(30);
    std::chrono::milliseconds Every = std::chrono::seconds(1);
};

// The hooks that start and stop the bridge's server. Start is called once,
// then Stop. They log what an administrator looks for in a service's log:
// "<service> started, serving <address>" once the server listens, the
// server's end, and "<service> stopped"; or why the service could not start.
struct ServerHooks final : Hooks {
    std::shared_ptr<api::Server> server;
    std::int32_t port; // the server's configured port, for the messages
    PortRetry retry;

    ServerHooks(std::shared_ptr<api::Server> s, std::int32_t configuredPort, PortRetry portRetry = {})
        : server(std::move(s)), port(configuredPort), retry(portRetry)
    { }
    ~ServerHooks() override;

    // Starts the server on the server task and returns once it listens. A
    // port in use is tried again every retry.Every for retry.For (a warning
    // says so once); then the start fails with an error that compares equal
    // to std::errc::address_in_use, logged as an error that names the port
    // and the process that holds it, when the system tells.
    base::Result Start(Service& handle) override;
    // Closes the server and waits for the server task to end.
    base::Result Stop(Service& handle) override;

private:
    // The server task: listens, trying a taken port again, then serves.
    void serve(std::stop_token stop);
    // Ends the server task before joining it: a Stop that came before the
    // server was listening found nothing to close, so Stop is repeated until
    // the task is over.
    void endServerTask();

    std::atomic<bool> serverDone_{false};
    std::optional<base::Error> listenError_; // written by the task before serverDone_
    std::jthread task_;
};

// The service definition.
struct Definition {
    std::string Name;
    std::string DisplayName;
    std::string Description;
};

// The monotonic clock that the stop wait reads and sleeps on.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void SleepUntil(std::chrono::steady_clock::time_point t) = 0;
};

// The service handle: the definition and the system's service manager. Not
// thread-safe; a control action runs alone in its process.
class Service {
public:
    Service(Definition definition, std::unique_ptr<platform::ServiceManager> manager, std::unique_ptr<Clock> clock);
    ~Service();

    // The text form used in messages: the display name, else the name.
    std::string String() const;
    const Definition& definition() const { return definition_; }

    // Performs one control action ("install", "uninstall", "start", "stop",
    // "restart", exactly); every failure comes back as "Failed to %s %v: %v".
    // An install over an entry of the same name fails and leaves it as it
    // is: "service KorvexBridge already exists", and for an entry that
    // starts another program, how to remove that one.
    base::Result Control(std::string_view action);
    // Hands the process to the service manager, which calls the hooks, until
    // the service is stopped; see Run below.
    base::Result Run(Hooks& hooks);

private:
    base::Result install();
    base::Result refuseExisting(platform::ServiceHandle& existing, const std::string& exe);
    base::Result uninstall();
    base::Result start();
    base::Result stop();
    base::Result restart();
    base::Result stopAndWait(platform::ServiceHandle& service);
    base::Result withControlHandles(const std::function<base::Result(platform::ServiceHandle&)>& action);
    std::chrono::milliseconds stopTimeout();

    Definition definition_;
    std::unique_ptr<platform::ServiceManager> manager_;
    std::unique_ptr<Clock> clock_;
};

// Builds a service handle; fails only for a definition without a name, as
// "failed to create service wrapper: %w".
base::Expected<std::shared_ptr<Service>>
NewService(Definition definition, std::unique_ptr<platform::ServiceManager> manager, std::unique_ptr<Clock> clock);

// The bridge's service on the system's service manager.
base::Expected<std::shared_ptr<Service>> NewService();
// The same on a given service manager and clock.
base::Expected<std::shared_ptr<Service>> NewService(std::unique_ptr<platform::ServiceManager> manager,
                                                    std::unique_ptr<Clock> clock);

// The logger's sink while the process runs as a service, which has no
// standard error: every line becomes an event of the Application log under
// the service's source, error lines as error events, warnings as warning
// events, the rest as information events.
class EventLogSink final : public platform::log::Sink {
public:
    explicit EventLogSink(std::unique_ptr<platform::EventLog> log) : log_(std::move(log)) { }
    void Write(platform::log::Level level, std::string_view message) override;

private:
    std::unique_ptr<platform::EventLog> log_;
};

// Runs the service under the service manager until it is stopped; returns
// the process's exit status: 0, or 1 after logging why the process could
// not run as a service. Meanwhile the lines go to the event log under the
// service's name.
int Run(Service& handle, Hooks& hooks);
// The same with a given event log; none keeps the lines on standard error.
int Run(Service& handle, Hooks& hooks, std::unique_ptr<platform::EventLog> eventLog);

} // namespace korvex::service
