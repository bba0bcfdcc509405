#pragma once

// A service manager and registry in memory, for the wrapper's tests. Every
// call lands in one log, handles' closes included, so that a test can check
// the order of the steps and the rights asked for.

#include <cstdint>
#include <deque>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/service/service.h"
#include "platform/service_manager.h"

namespace korvex::service::fake {

using platform::ServiceState;

// A code as the Windows service manager and registry report it; the fake
// stands for them on every system.
inline std::error_code SystemCode(int code) { return {code, std::system_category()}; }

struct System {
    std::vector<std::string> calls;
    // Operation name ("CreateService", "SetDWord EventMessageFile"...) to
    // the error it fails with; the longer key wins.
    std::map<std::string, base::Error> failures;

    std::string exe = R"(C:\Program Files\Korvex\korvex-bridge.exe)";
    std::set<std::string> services;
    std::optional<platform::ServiceEntry> created;
    std::string description;
    std::set<std::string> keys; // full paths under HKEY_LOCAL_MACHINE
    std::map<std::string, std::variant<std::string, std::uint32_t>> values; // "key\\name"

    // What ControlStop returns, then each QueryState in turn; the last one
    // repeats.
    std::deque<ServiceState> states{ServiceState::StopPending, ServiceState::Stopped};

    std::chrono::steady_clock::time_point now{};
    // How long each ReadString takes on the clock above.
    std::chrono::milliseconds readTakes{0};

    std::optional<base::Error> failure(const std::string& op, const std::string& detail = "") const
    {
        if (auto it = failures.find(op + " " + detail); !detail.empty() && it != failures.end())
            return it->second;
        if (auto it = failures.find(op); it != failures.end())
            return it->second;
        return std::nullopt;
    }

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
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", static_cast<unsigned>(v));
    return buf;
}

class Service final : public platform::ServiceHandle {
public:
    Service(std::shared_ptr<System> sys, std::string name) : sys_(std::move(sys)), name_(std::move(name)) {}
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
    explicit Manager(std::shared_ptr<System> sys) : sys_(std::move(sys)) {}
    ~Manager() override { sys_->calls.push_back("CloseManager"); }

    base::Expected<std::unique_ptr<platform::ServiceHandle>> OpenServiceEntry(std::string_view name,
                                                                         std::uint32_t access) override
    {
        sys_->calls.push_back("OpenService " + std::string(name) + " " + hex(access));
        if (auto e = sys_->failure("OpenService"))
            return base::Fail(*e);
        if (!sys_->services.contains(std::string(name)))
            return base::Fail(base::Error("The specified service does not exist as an installed service.", SystemCode(1060)));
        return std::make_unique<Service>(sys_, std::string(name));
    }
    base::Expected<std::unique_ptr<platform::ServiceHandle>>
    CreateServiceEntry(const platform::ServiceEntry& entry) override
    {
        sys_->calls.push_back("CreateService " + entry.Name);
        if (auto e = sys_->failure("CreateService"))
            return base::Fail(*e);
        sys_->created = entry;
        sys_->services.insert(entry.Name);
        return std::make_unique<Service>(sys_, entry.Name);
    }

private:
    std::shared_ptr<System> sys_;
};

class Key final : public platform::RegistryKey {
public:
    Key(std::shared_ptr<System> sys, std::string path) : sys_(std::move(sys)), path_(std::move(path)) {}
    ~Key() override { sys_->calls.push_back("CloseKey"); }

    base::Expected<Created> CreateSubKey(std::string_view name, std::uint32_t access) override
    {
        sys_->calls.push_back("CreateSubKey " + std::string(name) + " " + hex(access));
        if (auto e = sys_->failure("CreateSubKey"))
            return base::Fail(*e);
        std::string path = path_ + "\\" + std::string(name);
        bool existed = !sys_->keys.insert(path).second;
        return Created{std::make_unique<Key>(sys_, path), existed};
    }
    base::Result SetDWord(std::string_view name, std::uint32_t value) override
    {
        return set("SetDWord", name, value, std::to_string(value));
    }
    base::Result SetExpandString(std::string_view name, std::string_view value) override
    {
        return set("SetExpandString", name, std::string(value), std::string(value));
    }
    base::Result DeleteSubKey(std::string_view name) override
    {
        sys_->calls.push_back("DeleteSubKey " + std::string(name));
        if (auto e = sys_->failure("DeleteSubKey"))
            return base::Fail(*e);
        if (sys_->keys.erase(path_ + "\\" + std::string(name)) == 0)
            return base::Fail(base::Error("The system cannot find the file specified.", SystemCode(2)));
        return {};
    }
    base::Expected<std::string> ReadString(std::string_view name) override
    {
        sys_->calls.push_back("ReadString " + std::string(name));
        sys_->now += sys_->readTakes;
        auto it = sys_->values.find(path_ + "\\" + std::string(name));
        if (it == sys_->values.end())
            return base::Fail(base::Error("The system cannot find the file specified.", SystemCode(2)));
        if (auto text = std::get_if<std::string>(&it->second))
            return *text;
        return base::Fail(base::Error("Unsupported type.", SystemCode(1630)));
    }

private:
    base::Result set(const std::string& op, std::string_view name, std::variant<std::string, std::uint32_t> value,
                     const std::string& shown)
    {
        sys_->calls.push_back(op + " " + std::string(name) + " " + shown);
        if (auto e = sys_->failure(op, std::string(name)))
            return base::Fail(*e);
        sys_->values[path_ + "\\" + std::string(name)] = std::move(value);
        return {};
    }

    std::shared_ptr<System> sys_;
    std::string path_;
};

class ServiceManager final : public platform::ServiceManager {
public:
    explicit ServiceManager(std::shared_ptr<System> sys) : sys_(std::move(sys)) {}

    base::Expected<std::unique_ptr<platform::ManagerHandle>> OpenManager(std::uint32_t access) override
    {
        sys_->calls.push_back("OpenManager " + hex(access));
        if (auto e = sys_->failure("OpenManager"))
            return base::Fail(*e);
        return std::make_unique<Manager>(sys_);
    }
    base::Expected<std::unique_ptr<platform::RegistryKey>> OpenLocalMachineKey(std::string_view path,
                                                                               std::uint32_t access) override
    {
        sys_->calls.push_back("OpenKey " + std::string(path) + " " + hex(access));
        if (auto e = sys_->failure("OpenKey", std::string(path)))
            return base::Fail(*e);
        if (!sys_->keys.contains(std::string(path)))
            return base::Fail(base::Error("The system cannot find the file specified.", SystemCode(2)));
        return std::make_unique<Key>(sys_, std::string(path));
    }
    base::Expected<std::string> ExecutablePath() override
    {
        if (auto e = sys_->failure("ExecutablePath"))
            return base::Fail(*e);
        return sys_->exe;
    }

private:
    std::shared_ptr<System> sys_;
};

class Timer final : public service::Timer {
public:
    explicit Timer(std::shared_ptr<System> sys) : sys_(std::move(sys)) {}
    std::chrono::steady_clock::time_point Now() override { return sys_->now; }
    void SleepUntil(std::chrono::steady_clock::time_point t) override { sys_->now = std::max(sys_->now, t); }

private:
    std::shared_ptr<System> sys_;
};

} // namespace korvex::service::fake
