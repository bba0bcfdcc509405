#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace korvex::platform {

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

} // namespace korvex::platform
