#pragma once

#include <chrono>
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
    // A queue that the spooler does not know fails with an error whose code
    // is std::errc::no_such_device (Error::Is), whatever the system says.
    // An empty job fails with std::errc::invalid_argument (CUPS refuses a
    // document of no bytes; winspool would print nothing).
    virtual base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view documentName,
                                                 std::string_view data) = 0;

    // The state of a job that Submit returned; Unknown once the spooler no
    // longer knows the job.
    virtual base::Expected<SpoolJobState> JobState(std::string_view queue, std::uint32_t job) = 0;
};

// The system's own spooler: winspool on Windows, CUPS elsewhere. Each of
// its calls ends within a bounded time: libcups is given time-outs of its
// own; winspool's calls, which take none, run behind NewTimeLimitedSpooler.
std::unique_ptr<Spooler> NewSystemSpooler();

// A spooler whose calls give up after limit, for a system library whose
// calls take no time-out and cannot be cancelled: each call runs on a thread
// of its queue's own (the listings on one more), and its caller stops
// waiting at the limit with an error whose code is std::errc::timed_out.
// The call that was given up goes on until the library returns it, and
// until then its queue refuses further calls at once with the same code, so
// at most one call per queue is ever stuck. Safe to call from several
// threads at once; calls on one queue run one after the other, a caller
// waiting for the earlier ones while the spooler answers them, each within
// limit, and its own call then given limit. A thread still stuck when this
// object ends is left to end with its call (the library cannot be asked to
// return).
std::unique_ptr<Spooler> NewTimeLimitedSpooler(std::shared_ptr<Spooler> inner, std::chrono::milliseconds limit);

// The one refusal both systems give before they reach their spooler: CUPS
// takes no document without bytes, so neither does winspool here.
base::Result RefuseEmptyJob(std::string_view data);

// How each system's job states read as SpoolJobState. Pure functions, built
// on every system, so that a test can feed them states that a spooler rarely
// shows (and that Wine never does: its GetJob is a stub).

// CUPS: the IPP job-state (3 pending, 4 held, 5 processing, 6 stopped,
// 7 canceled, 8 aborted, 9 completed) and the job's state reasons with its
// printer's ("media-empty-error", "offline-report", ...).
SpoolJobState CupsJobState(int ippJobState, std::span<const std::string> reasons);

// winspool: the Status bits of JOB_INFO_1 (JOB_STATUS_*, whose values these
// are; win32/spooler.cpp ties them to the SDK's).
namespace winspool {
inline constexpr std::uint32_t JobPaused = 0x1;
inline constexpr std::uint32_t JobError = 0x2;
inline constexpr std::uint32_t JobDeleting = 0x4;
inline constexpr std::uint32_t JobSpooling = 0x8;
inline constexpr std::uint32_t JobPrinting = 0x10;
inline constexpr std::uint32_t JobOffline = 0x20;
inline constexpr std::uint32_t JobPaperOut = 0x40;
inline constexpr std::uint32_t JobPrinted = 0x80;
inline constexpr std::uint32_t JobDeleted = 0x100;
inline constexpr std::uint32_t JobBlockedDevQ = 0x200;
inline constexpr std::uint32_t JobUserIntervention = 0x400;
inline constexpr std::uint32_t JobRestart = 0x800;
inline constexpr std::uint32_t JobComplete = 0x1000;
} // namespace winspool
SpoolJobState WinspoolJobState(std::uint32_t status);

} // namespace korvex::platform
