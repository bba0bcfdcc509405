#include "platform/service_manager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include <windows.h>

#include "base/signal.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/win32/common.h"
#include "platform/win32/registry.h"

namespace korvex::platform {

static_assert(access::ManagerConnect == SC_MANAGER_CONNECT);
static_assert(access::ManagerEnumerateService == SC_MANAGER_ENUMERATE_SERVICE);
static_assert(access::ManagerAll == SC_MANAGER_ALL_ACCESS);
static_assert(access::ServiceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(access::ServiceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(access::ServiceStart == SERVICE_START);
static_assert(access::ServiceStop == SERVICE_STOP);
static_assert(access::ServiceAll == SERVICE_ALL_ACCESS);
static_assert(static_cast<DWORD>(ServiceState::Stopped) == SERVICE_STOPPED);
static_assert(static_cast<DWORD>(ServiceState::Running) == SERVICE_RUNNING);
static_assert(static_cast<DWORD>(ServiceState::Paused) == SERVICE_PAUSED);
static_assert(static_cast<WORD>(EventType::Error) == EVENTLOG_ERROR_TYPE);
static_assert(static_cast<WORD>(EventType::Warning) == EVENTLOG_WARNING_TYPE);
static_assert(static_cast<WORD>(EventType::Information) == EVENTLOG_INFORMATION_TYPE);

namespace {

struct ScHandleDeleter {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleDeleter>;

using win32::Handle;
using win32::Utf8;
using win32::Wide;

using win32::SystemError;
tl::unexpected<base::Error> lastError() { return base::Fail(SystemError(GetLastError())); }

class Win32Service final : public ServiceHandle {
public:
    explicit Win32Service(ScHandle h) : h_(std::move(h)) { }

    base::Result SetDescription(std::string_view description) override
    {
        std::wstring text = Wide(description);
        SERVICE_DESCRIPTIONW info{text.data()};
        if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, &info))
            return lastError();
        return {};
    }
    base::Result Start() override
    {
        if (!StartServiceW(h_.get(), 0, nullptr))
            return lastError();
        return {};
    }
    base::Expected<ServiceState> ControlStop() override
    {
        SERVICE_STATUS status{};
        if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &status))
            return lastError();
        return static_cast<ServiceState>(status.dwCurrentState);
    }
    base::Expected<ServiceState> QueryState() override
    {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(h_.get(), &status))
            return lastError();
        return static_cast<ServiceState>(status.dwCurrentState);
    }
    base::Expected<std::string> CommandLine() override
    {
        DWORD size = 0;
        QueryServiceConfigW(h_.get(), nullptr, 0, &size);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return lastError();
        // QUERY_SERVICE_CONFIGW and the strings it points to, suitably aligned.
        std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(h_.get(), config, static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size))
            return lastError();
        return Utf8(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
    }
    base::Result Delete() override
    {
        if (!DeleteService(h_.get()))
            return lastError();
        return {};
    }

private:
    ScHandle h_;
};

class Win32Manager final : public ManagerHandle {
public:
    explicit Win32Manager(ScHandle h) : h_(std::move(h)) { }

    base::Expected<std::unique_ptr<ServiceHandle>> OpenServiceEntry(std::string_view name,
                                                                    std::uint32_t access) override
    {
        ScHandle s(OpenServiceW(h_.get(), Wide(name).c_str(), access));
        if (!s)
            return lastError();
        return std::make_unique<Win32Service>(std::move(s));
    }

    base::Expected<std::unique_ptr<ServiceHandle>> CreateServiceEntry(const ServiceEntry& entry) override
    {
        std::wstring account = Wide(entry.Account), password = Wide(entry.Password);
        ScHandle s(CreateServiceW(
            h_.get(), Wide(entry.Name).c_str(), Wide(entry.DisplayName).c_str(), SERVICE_ALL_ACCESS, entry.Type,
            entry.StartType, entry.ErrorControl, Wide(entry.CommandLine).c_str(), nullptr, nullptr, nullptr,
            account.empty() ? nullptr : account.c_str(), password.empty() ? nullptr : password.c_str()));
        if (!s)
            return lastError();
        return std::make_unique<Win32Service>(std::move(s));
    }

private:
    ScHandle h_;
};

class Win32ServiceManager final : public ServiceManager {
public:
    base::Expected<std::unique_ptr<ManagerHandle>> OpenManager(std::uint32_t access) override
    {
        ScHandle h(OpenSCManagerW(nullptr, nullptr, access));
        if (!h)
            return lastError();
        return std::make_unique<Win32Manager>(std::move(h));
    }

    base::Expected<std::string> ExecutablePath() override
    {
        auto path = win32::ExecutablePath();
        if (!path)
            return base::Fail(path.error());
        return Utf8(*path);
    }

    base::Result AddEventSource(std::string_view name) override { return win32::AddEventSource(*registry_, name); }
    base::Result RemoveEventSource(std::string_view name) override
    {
        return win32::RemoveEventSource(*registry_, name);
    }
    std::optional<std::chrono::milliseconds> StopTimeout() override { return win32::StopTimeout(*registry_); }

private:
    std::unique_ptr<win32::Registry> registry_ = win32::NewRegistry();
};

struct EventSourceDeleter {
    void operator()(HANDLE h) const { DeregisterEventSource(h); }
};
using EventSource = std::unique_ptr<std::remove_pointer_t<HANDLE>, EventSourceDeleter>;

class Win32EventLog final : public EventLog {
public:
    explicit Win32EventLog(EventSource source) : source_(std::move(source)) { }

    void Report(EventType type, std::uint32_t id, std::string_view text) override
    {
        std::wstring line = Wide(text);
        const wchar_t* strings[] = {line.c_str()};
        // A handle from RegisterEventSource may be used from any thread.
        (void)ReportEventW(source_.get(), static_cast<WORD>(type), 0, id, nullptr, 1, 0, strings, nullptr);
    }

private:
    EventSource source_;
};

// The one service of this process, for the dispatcher's C callbacks. The
// dispatcher returns as soon as the service reports stopped, while the
// service's thread is still on its way out of serve(): that thread keeps its
// own reference to the runner.
class Runner {
public:
    Runner(std::wstring name, ServiceHooks hooks) : name_(std::move(name)), hooks_(std::move(hooks)) { }

    static void WINAPI Main(DWORD, LPWSTR*)
    {
        if (std::shared_ptr<Runner> self = current_)
            self->serve();
    }

    static DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID context)
    {
        auto* self = static_cast<Runner*>(context);
        switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            std::lock_guard lock(self->mu_);
            self->stopRequested_ = true;
            self->cv_.notify_all();
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard lock(self->mu_);
            SetServiceStatus(self->statusHandle_, &self->status_);
            return NO_ERROR;
        }
        default: return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }

    // The control handler runs on this thread, inside the dispatcher, so the
    // runner outlives every call of it.
    static base::Result Dispatch(std::shared_ptr<Runner> runner)
    {
        current_ = runner;
        SERVICE_TABLE_ENTRYW table[] = {{runner->name_.data(), &Runner::Main}, {nullptr, nullptr}};
        BOOL ok = StartServiceCtrlDispatcherW(table);
        DWORD code = GetLastError();
        current_.reset();
        if (!ok)
            return base::Fail(SystemError(code));
        std::lock_guard lock(runner->mu_);
        if (runner->failure_)
            return base::Fail(*runner->failure_);
        return {};
    }

private:
    // While a hook runs, a pending state moves its checkpoint on this often,
    // and tells the manager to wait up to the hint for the next move.
    static constexpr auto kCheckpointEvery = std::chrono::seconds(1);
    static constexpr DWORD kWaitHintMs = 5000;

    static inline std::shared_ptr<Runner> current_;

    // Runs on the thread that the dispatcher starts for the service.
    void serve()
    {
        SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name_.c_str(), &Runner::Control, this);
        if (!handle) {
            base::Error why("cannot register the service control handler: " + win32::SystemErrorText(GetLastError()));
            {
                std::lock_guard lock(mu_);
                failure_ = why;
            }
            endUnregistered(why);
            return;
        }
        {
            std::lock_guard lock(mu_);
            statusHandle_ = handle;
        }
        report(SERVICE_START_PENDING);
        if (auto failed = callPending(hooks_.Start)) {
            report(SERVICE_STOPPED, failed->Is(std::errc::address_in_use) ? kExitPortInUse : kExitStartFailed);
            return;
        }
        report(SERVICE_RUNNING);
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopRequested_; });
        }
        report(SERVICE_STOP_PENDING);
        if (callPending(hooks_.Stop)) {
            report(SERVICE_STOPPED, kExitStopFailed);
            return;
        }
        report(SERVICE_STOPPED);
    }

    // The dispatcher returns only once the service reports stopped, and a
    // report needs the status handle that the failed registration did not
    // give. A second registration is asked for only to report stopped
    // (kExitNoControlHandler), after which Dispatch returns the
    // failure. Should that fail as well, the process ends, so that the
    // manager sees the service stop instead of waiting on a process that
    // never reports.
    void endUnregistered(const base::Error& why)
    {
        SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name_.c_str(), &Runner::Control, this);
        if (!handle) {
            // Dispatch will not return to log it.
            log::Print("service run error: " + why.Message(), log::Level::Error);
            EndProcess(1);
        }
        {
            std::lock_guard lock(mu_);
            statusHandle_ = handle;
        }
        report(SERVICE_STOPPED, kExitNoControlHandler);
    }

    // Calls a hook while the pending state already reported moves on: the
    // manager then waits as long as the hook works (the start while a taken
    // port is tried again, the stop while requests in progress end) instead
    // of taking a still checkpoint for a hung service. Returns the hook's
    // failure. No exception may cross back into the dispatcher.
    std::optional<base::Error> callPending(const std::function<base::Result()>& hook)
    {
        std::jthread ticker([this](std::stop_token stop) {
            while (base::SleepUnlessStopped(stop, kCheckpointEvery)) {
                std::lock_guard status(mu_);
                ++status_.dwCheckPoint;
                SetServiceStatus(statusHandle_, &status_);
            }
        });
        try {
            if (base::Result done = hook ? hook() : base::Result{}; !done)
                return done.error();
            return std::nullopt;
        } catch (...) {
            return base::Error("the service's hook failed");
        }
    }

    void report(DWORD state, DWORD serviceExitCode = 0)
    {
        std::lock_guard lock(mu_);
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = state;
        status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status_.dwWin32ExitCode = serviceExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
        status_.dwServiceSpecificExitCode = serviceExitCode;
        bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
        status_.dwWaitHint = pending ? kWaitHintMs : 0;
        SetServiceStatus(statusHandle_, &status_);
    }

    std::wstring name_;
    ServiceHooks hooks_;

    std::mutex mu_; // guards everything below
    std::condition_variable cv_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    SERVICE_STATUS status_{};
    bool stopRequested_ = false;
    std::optional<base::Error> failure_;
};

} // namespace

std::unique_ptr<ServiceManager> NewServiceManager() { return std::make_unique<Win32ServiceManager>(); }

// The service control manager starts every service process itself, so a
// process whose parent is services.exe was started as a service. This is
// asked before anything else happens and cannot block, unlike trying the
// dispatcher, which takes the thread over when it succeeds. Wine's
// services.exe starts its services the same way.
bool LaunchedByServiceManager()
{
    DWORD parent = 0;
    if (win32::ProcessImage(GetCurrentProcessId(), &parent).empty() || parent == 0)
        return false;
    std::wstring image = win32::ProcessImage(parent);
    return CompareStringOrdinal(image.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

base::Expected<std::unique_ptr<EventLog>> NewEventLog(std::string_view source)
{
    EventSource handle(RegisterEventSourceW(nullptr, Wide(source).c_str()));
    if (!handle)
        return base::Fail(SystemError(GetLastError()));
    return std::make_unique<Win32EventLog>(std::move(handle));
}

base::Result RunAsService(std::string_view name, ServiceHooks hooks)
{
    return Runner::Dispatch(std::make_shared<Runner>(Wide(name), std::move(hooks)));
}

} // namespace korvex::platform
