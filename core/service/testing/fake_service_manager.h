/*
 * Simulates the service manager, its handles and the clock on top of one shared System, which
 * holds both what a test arranges and what the wrapper did. The manager object gives out a manager
 * handle, which in turn gives out service handles, all of them sharing ownership of that System.
 * An operation that can be made to fail looks for a forced failure before it changes anything, so
 * a failed step leaves the simulated machine as it was. Time moves only when the wrapper sleeps or
 * when a read of the stop time-out is set to take time.
 */
#pragma once

// A service manager in memory, for the wrapper's tests. Every call lands in
// one log, handles' closes included, so that a test can check the order of
// the steps and the rights asked for.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/service/service.h"
#include "platform/service_manager.h"

namespace korvex::service::testing {

using platform::ServiceState;

// A code as the Windows service manager reports it; the fake stands for it
// on every system.
inline std::error_code SystemCode(int code) { return {code, std::system_category()}; }

// Plain data without locking, meant for one thread. Tests write to it directly between actions.
struct System {
    std::vector<std::string> calls;
    // Operation name ("CreateService", "AddEventSource"...) to the error it
    // fails with.
    std::map<std::string, base::Error> failures;

    std::string exe = R"(C:\Program Files\Korvex\korvex-bridge.exe)";
    // Names only, and this set alone decides whether an entry exists. Deleting an entry leaves its
    // command line and its event source behind.
    std::set<std::string> services;
    // Each entry's binary path, as CreateService gave it or a test set it.
    std::map<std::string, std::string> commandLines;
    // The last entry registered. It stays set after the entry is deleted, so it does not show that
    // one is still installed.
    std::optional<platform::ServiceEntry> created;
    std::string description;
    std::set<std::string> eventSources;
    std::optional<std::chrono::milliseconds> stopTimeout; // as the system's setting reads

    // What ControlStop returns, then each QueryState in turn; the last one
    // repeats.
    std::deque<ServiceState> states{ServiceState::StopPending, ServiceState::Stopped};

    // Starts at the clock's epoch, which is why elapsed() can read the total simulated time
    // straight from it.
    std::chrono::steady_clock::time_point now{};
    // How long each read of the stop time-out takes on the clock above.
    std::chrono::milliseconds readTakes{0};

    // The failure is not used up: the operation goes on failing until the test removes it from the
    // map.
    std::optional<base::Error> failure(const std::string& op) const
    {
        if (auto it = failures.find(op); it != failures.end())
            return it->second;
        return std::nullopt;
    }

    // Needs at least one state, since front() on an empty deque is undefined. With the default
    // pair the calls return StopPending, Stopped, Stopped and so on.
    ServiceState nextState()
    {
        ServiceState s = states.front();
        if (states.size() > 1)
            states.pop_front();
        return s;
    }

    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    }
};

inline std::string hex(std::uint32_t v)
{
    // The longest result, "0xffffffff", takes 11 bytes with its terminator. The # flag adds the 0x
    // that the expected logs contain, though zero would print as a plain 0.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", static_cast<unsigned>(v));
    return buf;
}

class Service final : public platform::ServiceHandle {
public:
    Service(std::shared_ptr<System> sys, std::string name) : sys_(std::move(sys)), name_(std::move(name)) { }
    // The close is logged when the handle is destroyed, so its place in the log shows how long the
    // wrapper held it. The shared pointer keeps the System alive until then.
    ~Service() override { sys_->calls.push_back("CloseService"); }

    base::Result SetDescription(std::string_view description) override
    {
        sys_->calls.push_back("SetDescription");
        if (auto e = sys_->failure("SetDescription"))
            return base::Fail(*e);
        sys_->description = description;
        return {};
    }
    base::Result Start() override { return op("Start"); }
    base::Expected<ServiceState> ControlStop() override
    {
        // A forced failure returns before nextState(), so a refused request takes no state from
        // the sequence.
        if (auto s = op("ControlStop"); !s)
            return base::Fail(s.error());
        return sys_->nextState();
    }
    base::Expected<ServiceState> QueryState() override
    {
        if (auto s = op("QueryState"); !s)
            return base::Fail(s.error());
        return sys_->nextState();
    }
    base::Expected<std::string> CommandLine() override
    {
        // Logged as QueryConfig, which is also the key a test uses to make it fail.
        if (auto s = op("QueryConfig"); !s)
            return base::Fail(s.error());
        // An entry that a test added without a command line reads as an empty string, not as an
        // error.
        return sys_->commandLines[name_];
    }
    base::Result Delete() override
    {
        if (auto s = op("Delete"); !s)
            return s;
        sys_->services.erase(name_);
        return {};
    }

private:
    base::Result op(const std::string& name)
    {
        // Logged before the failure check, so a refused attempt still counts as a call.
        sys_->calls.push_back(name);
        if (auto e = sys_->failure(name))
            return base::Fail(*e);
        return {};
    }

    std::shared_ptr<System> sys_;
    std::string name_;
};

class Manager final : public platform::ManagerHandle {
public:
    explicit Manager(std::shared_ptr<System> sys) : sys_(std::move(sys)) { }
    ~Manager() override { sys_->calls.push_back("CloseManager"); }

    base::Expected<std::unique_ptr<platform::ServiceHandle>> OpenServiceEntry(std::string_view name,
                                                                              std::uint32_t access) override
    {
        sys_->calls.push_back("OpenService " + std::string(name) + " " + hex(access));
        if (auto e = sys_->failure("OpenService"))
            return base::Fail(*e);
        // A forced failure wins over a missing entry. This error is what a test gets by simply not
        // adding the name.
        if (!sys_->services.contains(std::string(name)))
            return base::Fail(
                base::Error("The specified service does not exist as an installed service.", SystemCode(1060)));
        return std::make_unique<Service>(sys_, std::string(name));
    }
    base::Expected<std::unique_ptr<platform::ServiceHandle>>
    CreateServiceEntry(const platform::ServiceEntry& entry) override
    {
        sys_->calls.push_back("CreateService " + entry.Name);
        if (auto e = sys_->failure("CreateService"))
            return base::Fail(*e);
        // A name that is already present is not refused here but overwritten, so tests of an
        // existing entry check that this call was never made.
        sys_->created = entry;
        sys_->services.insert(entry.Name);
        sys_->commandLines[entry.Name] = entry.CommandLine;
        return std::make_unique<Service>(sys_, entry.Name);
    }

private:
    std::shared_ptr<System> sys_;
};

class ServiceManager final : public platform::ServiceManager {
public:
    explicit ServiceManager(std::shared_ptr<System> sys) : sys_(std::move(sys)) { }

    base::Expected<std::unique_ptr<platform::ManagerHandle>> OpenManager(std::uint32_t access) override
    {
        sys_->calls.push_back("OpenManager " + hex(access));
        if (auto e = sys_->failure("OpenManager"))
            return base::Fail(*e);
        return std::make_unique<Manager>(sys_);
    }
    base::Expected<std::string> ExecutablePath() override
    {
        // Leaves no line in the log, so the expected call lists do not mention it.
        if (auto e = sys_->failure("ExecutablePath"))
            return base::Fail(*e);
        return sys_->exe;
    }
    // As the system's: a source that exists stays as it is and is reported
    // by the code alone.
    base::Result AddEventSource(std::string_view name) override
    {
        sys_->calls.push_back("AddEventSource " + std::string(name));
        if (auto e = sys_->failure("AddEventSource"))
            return base::Fail(*e);
        if (!sys_->eventSources.insert(std::string(name)).second)
            return base::Fail(base::Error("event source exists", std::make_error_code(std::errc::file_exists)));
        return {};
    }
    base::Result RemoveEventSource(std::string_view name) override
    {
        sys_->calls.push_back("RemoveEventSource " + std::string(name));
        if (auto e = sys_->failure("RemoveEventSource"))
            return base::Fail(*e);
        // Removing a source that is not there is an error, which lets tests see how uninstall
        // reports it.
        if (sys_->eventSources.erase(std::string(name)) == 0)
            return base::Fail(base::Error("The system cannot find the file specified.", SystemCode(2)));
        return {};
    }
    std::optional<std::chrono::milliseconds> StopTimeout() override
    {
        sys_->calls.push_back("StopTimeout");
        // The delay is added before the value is returned, so a deadline computed from the clock
        // before this call would come out shorter by readTakes.
        sys_->now += sys_->readTakes;
        return sys_->stopTimeout;
    }

private:
    std::shared_ptr<System> sys_;
};

class Clock final : public service::Clock {
public:
    explicit Clock(std::shared_ptr<System> sys) : sys_(std::move(sys)) { }
    std::chrono::steady_clock::time_point Now() override { return sys_->now; }
    // Jumps to the given time without waiting, so a 20100 ms time-out costs a test nothing. A time
    // already past leaves the clock alone, as it must never run backwards.
    void SleepUntil(std::chrono::steady_clock::time_point t) override { sys_->now = std::max(sys_->now, t); }

private:
    std::shared_ptr<System> sys_;
};

} // namespace korvex::service::testing
