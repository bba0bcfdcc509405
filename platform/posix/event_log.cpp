#include "platform/event_log.h"

namespace korvex::platform {

// Only the Windows service writes to an event log; here the lines stay on
// standard error.
base::Expected<std::unique_ptr<EventLog>> NewEventLog(std::string_view)
{
    return base::Fail(std::string("the event log is only available on Windows"));
}

} // namespace korvex::platform
