#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvex::platform {

// A print queue as the operating system's spooler lists it for this user or
// service. Names are UTF-8 here whatever the system uses underneath.
struct PrintQueue {
    std::string Name;
    bool IsDefault = false;
    std::string Port;   // where the spooler sends the queue's jobs, as it names it
    std::string Driver; // the queue's driver or model; empty for a raw queue
    bool Offline = false;
    bool Paused = false;
    bool Error = false; // the spooler holds the queue in an error state
};

// What the spooler says of one job it was handed.
enum class SpoolJobState {
    Spooled,  // waiting in the queue
    Printing, // being sent to the device
    Printed,  // handed to the device whole, or no longer in the queue after success
    Error,
    Offline,
    PaperOut,
    Deleted,
    Unknown, // the spooler does not (or no longer) say
};

// The system's print spooler, behind one small seam so that tests can hand
// in a fake. Every call may block for as long as the spooler takes: call it
// on a worker thread, never on an I/O thread. Safe to call from several
// threads at once.
class Spooler {
public:
    virtual ~Spooler() = default;

    // The queues listed afresh at each call.
    virtual base::Expected<std::vector<PrintQueue>> ListQueues() = 0;

    // Sends the bytes as they are (raw) to the queue under the document name;
    // returns the spooler's own job id once the whole job is in the spooler.
    virtual base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view documentName,
                                                 std::span<const std::uint8_t> data) = 0;

    // The state of a job that Submit returned.
    virtual base::Expected<SpoolJobState> JobState(std::string_view queue, std::uint32_t job) = 0;
};

// The system's own spooler: winspool on Windows, CUPS elsewhere.
std::unique_ptr<Spooler> NewSystemSpooler();

} // namespace korvex::platform
