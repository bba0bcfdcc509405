#pragma once

// Print jobs: each handed to the spooler, or sent to a network printer's raw
// port, on a worker of its printer's own, kept by its client-chosen id so
// that the same id again prints nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/printing/errors.h"
#include "core/printing/roles.h"
#include "core/rawport/status.h"
#include "platform/spooler.h"

namespace korvex::printing {

// A job's state as the API names it ("spooled", "printing", ...).
enum class JobState { Spooled, Printing, Printed, Error, Offline, PaperOut, Deleted, Unknown };

std::string_view JobStateName(JobState state);
JobState FromSpooler(platform::SpoolJobState state);

// True for 1 to 64 of A-Z a-z 0-9 "." "_" "-", but "." and "..".
bool ValidJobId(std::string_view jobId);

struct Job {
    std::string Id;
    std::string Queue; // the spooler's queue, or the network printer's address as the roles file writes it
    std::size_t Bytes = 0;
    // Spooled both while the job waits for its worker and once the spooler
    // holds it; SpoolerJob (or Sent) tells the two apart.
    JobState State = JobState::Spooled;
    std::optional<std::uint32_t> SpoolerJob; // the spooler's own id, once it took the job
    bool Sent = false;                       // a network printer took the job's bytes
    std::string Error;                       // why the spooler or the printer refused it, if it did
};

// The job is out of the bridge's hands: the spooler holds it, or a network
// printer took its bytes and has said what it makes of them.
bool HandedOver(const Job& job);

// What Submit gives: the job, new or the one first submitted under its id.
struct Submitted {
    Job Record;
    bool Repeated = false; // the id was known: nothing was printed this time
};

// The spooler's queues as ListQueues gives them.
struct Listing {
    std::vector<platform::PrintQueue> Queues;
    bool Fresh = false;               // listed for this call; else the last listing, which is Age old
    std::chrono::milliseconds Age{0}; // since the listing ended
};

// A configured role's queue as the last listing saw it.
struct QueueState {
    bool Listed = false; // false until the spooler's queues were listed once
    bool Exists = false;
    bool Offline = false;
    bool Paused = false;
    bool Error = false;
};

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

// The job store and the printers' workers. Submit only records and queues a
// job: the spooler is called on the workers (one std::jthread per queue
// that has had work, at most one per role) and on the queue watcher, never
// on the caller's thread: a spooler that hangs holds up those threads only.
// The watcher alone lists the queues, so at most one listing runs at a
// time.
//
// A role with an address prints to that network printer's raw port
// instead (through rawPort; without one its jobs are refused). Its worker
// runs from the start: it alone talks to the printer, sending the jobs and
// asking the printer's own status between them, since many such printers
// serve one connection at a time. A waiter thread, started with the first
// WhenHandedOver, answers the waits that hold no thread of their caller's.
// Thread-safe.
class Jobs {
public:
    Jobs(std::shared_ptr<platform::Spooler> spooler, Roles roles, JobsSettings settings = {},
         std::shared_ptr<rawport::RawPort> rawPort = nullptr);
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Queues the bytes for a printer: a role's name ("receipt", "label") or
    // the queue of a configured role. A known jobId gives that job, Repeated,
    // and queues nothing. Errors: BadJobId, NotConfigured, QueueMissing (the
    // last listing lacks the queue), TooLarge, QueueFull.
    base::Expected<Submitted> Submit(std::string_view printer, std::string_view jobId, std::vector<std::uint8_t> data,
                                     std::string_view documentName);

    // The configured role that a printer names (as Submit reads it), valid
    // for the life of this store. Errors: NotConfigured.
    base::Expected<const Role*> FindRole(std::string_view printer) const;

    // One of the last KeptJobs jobs.
    std::optional<Job> Find(std::string_view jobId) const;
    // The job once it is handed over or has failed, or as it is at the
    // deadline; woken by the job's changes, never polling. Nothing for an
    // unknown id.
    std::optional<Job> WaitHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline) const;
    // The same without a waiting caller: done gets what WaitHandedOver would
    // return, once, on the store's waiter thread (one for all such waits),
    // or at the store's end with the job as it is then. done runs on that
    // thread, outside the store's lock: it must not block.
    void WhenHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline,
                        std::function<void(std::optional<Job>)> done);

    const Roles& Configured() const { return roles_; }
    const JobsSettings& Settings() const { return settings_; }

    // The role's queue as last listed (by the watcher or by ListQueues).
    QueueState RoleQueue(RoleKind kind) const;

    // What the role's network printer last said of itself; nullopt for a
    // role without an address, and until the printer was first asked.
    std::optional<rawport::PrinterStatus> RolePrinter(RoleKind kind) const;

    // The spooler's queues, listed now by the watcher for one caller at a
    // time, waited for at most ListWait; a caller while another waits, or
    // one whose listing does not come in time, gets the last listing with
    // its age. The roles' cached states are refreshed from each listing.
    // Errors: NoSpooler; SpoolerSlow when no listing has come yet; the
    // spooler's own error when the listing made for this call failed.
    base::Expected<Listing> ListQueues();

private:
    struct Entry {
        Job Record;
        bool Waiting = true;    // not yet taken by the worker
        bool AtPrinter = false; // sent to a network printer, which has not said it printed it
        std::chrono::steady_clock::time_point HandedAt;
    };
    struct Pending {
        std::string JobId;
        std::string DocumentName;
        std::vector<std::uint8_t> Data;
    };
    struct Worker {
        std::string Queue;                            // or the network printer's address as written
        std::optional<rawport::Address> Printer;      // set for a network printer
        std::optional<rawport::StatusLanguage> Asks;  // how its status is asked; none: only whether it answers
        std::optional<rawport::PrinterStatus> Status; // what it last said; guarded by Jobs::mu_
        std::deque<Pending> Waiting;                  // guarded by Jobs::mu_
        std::condition_variable Wake;
        std::jthread Thread; // declared last: started once the rest is there
    };

    Entry* find(std::string_view jobId);                               // with mu_ held
    void keepLastJobs();                                               // with mu_ held
    void storeQueues(const std::vector<platform::PrintQueue>& queues); // with mu_ held
    void forgetQueues();                                               // with mu_ held
    // The worker's printer for a role, made on first use (with mu_ held).
    Worker& workerFor(const Role& role);
    void work(Worker& worker);
    base::Expected<std::optional<std::uint32_t>> deliver(const Worker& worker, const Pending& job);
    void follow(std::unique_lock<std::mutex>& lock, const Worker& worker);
    void askPrinter(std::unique_lock<std::mutex>& lock, Worker& worker);
    void watch();
    void startWatcher(); // with mu_ held
    // Answers the waits of WhenHandedOver as their jobs change or their
    // deadlines pass.
    void answerWaits();

    const std::shared_ptr<platform::Spooler> spooler_;
    const std::shared_ptr<rawport::RawPort> rawPort_;
    const Roles roles_;
    const JobsSettings settings_;

    mutable std::mutex mu_;  // guards everything below but the threads
    std::deque<Entry> jobs_; // oldest first
    std::vector<platform::PrintQueue> queues_;
    bool listed_ = false;
    // The listings: how many were asked for and ended (each asked one is
    // made after it was asked), when the last good one ended, why the last
    // one failed, and whether a caller waits for one.
    std::uint64_t listsAsked_ = 0;
    std::uint64_t listsDone_ = 0;
    std::optional<std::chrono::steady_clock::time_point> listedAt_;
    std::optional<base::Error> listError_;
    bool listWaiter_ = false;
    const bool watchPeriodically_; // some role prints through a spooler queue
    // Set once, when the object ends: its threads leave. A flag under mu_
    // rather than the threads' stop tokens: the stop callback that wakes a
    // waiting condition_variable_any can deadlock in the mingw build's
    // libstdc++, whose atomic waits have no system wait to stand on.
    bool stopping_ = false;
    std::condition_variable watchWake_;
    std::condition_variable listedWake_;
    mutable std::condition_variable_any jobChanged_; // a job's record changed
    struct HandOverWait {
        std::string JobId;
        std::chrono::steady_clock::time_point Deadline;
        std::function<void(std::optional<Job>)> Done;
    };
    std::vector<HandOverWait> handOverWaits_;
    std::condition_variable waitsWake_; // a job's record changed, or a wait came
    // Declared after what they use: their threads are joined first.
    std::map<std::string, std::unique_ptr<Worker>, std::less<>> workers_;
    std::jthread watcher_;
    std::jthread waiter_; // started with the first WhenHandedOver
};

} // namespace korvex::printing
