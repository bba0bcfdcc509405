#pragma once

// The limits and periods of the print jobs, in one place.

#include <chrono>
#include <cstddef>

#include "base/error.h"

namespace korvex::printing {

struct JobsSettings {
    std::size_t MaxJobBytes = 512 * 1024; // past it: TooLarge
    std::size_t MaxWaiting = 16;          // jobs waiting per queue; past it: QueueFull
    std::size_t KeptJobs = 100;           // the last jobs kept, for their state and their ids
    // How often a job's state is asked while the spooler holds it, and for
    // how long at most after it was handed over.
    std::chrono::milliseconds PollPeriod = std::chrono::milliseconds(500);
    std::chrono::milliseconds FollowTime = std::chrono::minutes(10);
    // How often the roles' queues are listed for the devices' states.
    std::chrono::milliseconds QueuePeriod = std::chrono::seconds(2);
    // How long a caller of ListQueues waits for a listing made for it before
    // it gets the last one (a hung spooler holds the caller no longer).
    std::chrono::milliseconds ListWait = std::chrono::seconds(1);
    // How often an idle network printer is asked for its own status (while
    // it holds a job: every PollPeriod).
    std::chrono::milliseconds PrinterPeriod = std::chrono::seconds(3);
};

// Errors: TooLarge when a job of this many bytes is more than the settings
// allow.
base::Result FitsJob(std::size_t bytes, const JobsSettings& settings);

} // namespace korvex::printing
