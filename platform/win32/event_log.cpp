#include "platform/event_log.h"

#include <windows.h>

#include <type_traits>

#include "platform/win32/common.h"

namespace korvex::platform {

static_assert(static_cast<WORD>(EventType::Error) == EVENTLOG_ERROR_TYPE);
static_assert(static_cast<WORD>(EventType::Warning) == EVENTLOG_WARNING_TYPE);
static_assert(static_cast<WORD>(EventType::Information) == EVENTLOG_INFORMATION_TYPE);

namespace {

struct EventSourceDeleter {
    void operator()(HANDLE h) const { DeregisterEventSource(h); }
};
using EventSource = std::unique_ptr<std::remove_pointer_t<HANDLE>, EventSourceDeleter>;

class Win32EventLog final : public EventLog {
public:
    explicit Win32EventLog(EventSource source) : source_(std::move(source)) {}

    void Report(EventType type, std::uint32_t id, std::string_view text) override
    {
        std::wstring line = win32::Wide(text);
        const wchar_t* strings[] = {line.c_str()};
        // A handle from RegisterEventSource may be used from any thread.
        (void)ReportEventW(source_.get(), static_cast<WORD>(type), 0, id, nullptr, 1, 0, strings, nullptr);
    }

private:
    EventSource source_;
};

} // namespace

base::Expected<std::unique_ptr<EventLog>> NewEventLog(std::string_view source)
{
    EventSource handle(RegisterEventSourceW(nullptr, win32::Wide(source).c_str()));
    if (!handle)
        return base::Fail(win32::SystemError(GetLastError()));
    return std::make_unique<Win32EventLog>(std::move(handle));
}

} // namespace korvex::platform
