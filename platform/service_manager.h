#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::platform {

// Access rights, with the values that Windows gives them so that the Windows
// implementation hands them on unchanged.
namespace access {
inline constexpr std::uint32_t ManagerConnect = 0x0001;          // SC_MANAGER_CONNECT
inline constexpr std::uint32_t ManagerEnumerateService = 0x0004; // SC_MANAGER_ENUMERATE_SERVICE
inline constexpr std::uint32_t ManagerAll = 0xF003F;             // SC_MANAGER_ALL_ACCESS
inline constexpr std::uint32_t ServiceQueryConfig = 0x0001;      // SERVICE_QUERY_CONFIG
inline constexpr std::uint32_t ServiceQueryStatus = 0x0004;      // SERVICE_QUERY_STATUS
inline constexpr std::uint32_t ServiceStart = 0x0010;            // SERVICE_START
inline constexpr std::uint32_t ServiceStop = 0x0020;             // SERVICE_STOP
inline constexpr std::uint32_t ServiceAll = 0xF01FF;             // SERVICE_ALL_ACCESS
} // namespace access

// A service's current state, numbered as SERVICE_STATUS.dwCurrentState.
enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// What CreateService registers. The numbers are the Windows constants.
struct ServiceEntry {
    std::string Name;
    std::string DisplayName;
    std::string CommandLine;        // already escaped; the binary path of the entry
    std::uint32_t Type = 0x10;      // SERVICE_WIN32_OWN_PROCESS, not interactive
    std::uint32_t StartType = 2;    // SERVICE_AUTO_START
    std::uint32_t ErrorControl = 0; // SERVICE_ERROR_IGNORE
    std::string Account;            // empty: LocalSystem
    std::string Password;           // empty: none
};

// An open service; closed when destroyed.
class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    virtual base::Result SetDescription(std::string_view description) = 0;
    // Asks for the start with no start arguments; does not wait.
    virtual base::Result Start() = 0;
    // Sends the stop request; returns the state that came back with it.
    virtual base::Expected<ServiceState> ControlStop() = 0;
    virtual base::Expected<ServiceState> QueryState() = 0;
    // The entry's binary path: the command line that starts the service.
    virtual base::Expected<std::string> CommandLine() = 0;
    virtual base::Result Delete() = 0;
};

// An open connection to the service manager; closed when destroyed.
class ManagerHandle {
public:
    virtual ~ManagerHandle() = default;
    virtual base::Expected<std::unique_ptr<ServiceHandle>> OpenServiceEntry(std::string_view name,
                                                                            std::uint32_t access) = 0;
    // Creates the entry and opens it with full access.
    virtual base::Expected<std::unique_ptr<ServiceHandle>> CreateServiceEntry(const ServiceEntry& entry) = 0;
};

// The service manager's hooks for a process that runs as a service. Both
// are called on the service's own thread.
struct ServiceHooks {
    std::function<base::Result()> Start;
    std::function<base::Result()> Stop;
};

// The operating system's service manager, and the system settings around
// a service, as the service actions use them. Every failure of the system
// carries the system's error text and its code.
// Thread-safe only where noted.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual base::Expected<std::unique_ptr<ManagerHandle>> OpenManager(std::uint32_t access) = 0;
    // The full path of the running executable.
    virtual base::Expected<std::string> ExecutablePath() = 0;

    // Registers name as a source of the system's Application log, with the
    // system's own message file: its events 1 to 1000 each show their one
    // insertion string as it stands. A source that is registered already is
    // left as it was, and the result is an error that compares equal to
    // std::errc::file_exists.
    virtual base::Result AddEventSource(std::string_view name) = 0;
    virtual base::Result RemoveEventSource(std::string_view name) = 0;
    // How long the system lets a service take to stop, as its administrator
    // set it; nothing when it is not set or cannot be read. Read afresh at
    // every call.
    virtual std::optional<std::chrono::milliseconds> StopTimeout() = 0;
};

// An event's type, numbered as ReportEvent's wType.
enum class EventType : std::uint16_t {
    Error = 0x0001,       // EVENTLOG_ERROR_TYPE
    Warning = 0x0002,     // EVENTLOG_WARNING_TYPE
    Information = 0x0004, // EVENTLOG_INFORMATION_TYPE
};

// The system's Application log, written under one source name. Thread-safe.
class EventLog {
public:
    virtual ~EventLog() = default;
    // Reports one event whose only insertion string is text. What the event
    // shows depends on the message file registered for the source: id picks
    // the message. A failure is not reported: there is nowhere left to log it.
    virtual void Report(EventType type, std::uint32_t id, std::string_view text) = 0;
};

// Opens the Application log under the source name. A source that was never
// registered still works: the system then files the events under that name
// without a message file. Fails where the system has no event log.
base::Expected<std::unique_ptr<EventLog>> NewEventLog(std::string_view source);

// The system's service manager. On a system without one, every operation
// fails with one message saying so.
std::unique_ptr<ServiceManager> NewServiceManager();

// True when the service manager started this process (its parent is the
// service control manager). Always false where there is none.
bool LaunchedByServiceManager();

// The service-specific exit codes that a stopped service reports beside
// ERROR_SERVICE_SPECIFIC_ERROR.
inline constexpr std::uint32_t kExitStartFailed = 1;      // the start hook failed
inline constexpr std::uint32_t kExitStopFailed = 2;       // the stop hook failed
inline constexpr std::uint32_t kExitNoControlHandler = 3; // no control handler could be registered
inline constexpr std::uint32_t kExitPortInUse = 4;        // the start hook failed with std::errc::address_in_use

// Hands the process's main thread to the service manager: reports start
// pending, calls hooks.Start (a failure stops the service with
// kExitStartFailed, or kExitPortInUse), reports running with stop and
// shutdown accepted, and on stop or shutdown reports stop pending and calls
// hooks.Stop (a failure: kExitStopFailed), then stopped. While a hook runs,
// the pending state carries a wait hint and a checkpoint that moves every
// second. A control handler that cannot be registered is logged and ends
// the service with kExitNoControlHandler.
// Returns once the service has stopped, or an error when the process could
// not be connected to the service manager.
base::Result RunAsService(std::string_view name, ServiceHooks hooks);

} // namespace korvex::platform
