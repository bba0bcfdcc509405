#pragma once

// Print jobs: each handed to its role's destination (a spooler queue, or a
// network printer's raw port), kept in the job store by its client-chosen
// id so that the same id again prints nothing.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/printing/destination.h"
#include "core/printing/errors.h"
#include "core/printing/job.h"
#include "core/printing/job_store.h"
#include "core/printing/queue_watcher.h"
#include "core/printing/roles.h"
#include "core/printing/settings.h"
#include "core/rawport/rawport.h"
#include "core/rawport/status.h"
#include "platform/spooler.h"

namespace korvex::printing {

// What Submit gives: the job, new or the one first submitted under its id.
struct Submitted {
    Job Record;
    bool Repeated = false; // the id was known: nothing was printed this time
};

// The printing the API uses: the roles' destinations, the job store and the
// queue watcher put together. Submit only records and queues a job: the
// spooler and the printers are called on the destinations' workers and the
// watcher, never on the caller's thread. Roles that share a queue, or an
// address, share its destination; a role with an address prints to that
// network printer (through rawPort; without one its jobs are refused).
// Thread-safe.
//
// Its threads (and those of its parts) leave on a flag under a lock rather
// than on their stop tokens: the stop callback that wakes a waiting
// condition_variable_any can deadlock in the mingw build's libstdc++, whose
// atomic waits have no system wait to stand on.
class Jobs {
public:
    Jobs(std::shared_ptr<platform::Spooler> spooler, Roles roles, JobsSettings settings = {},
         std::shared_ptr<rawport::RawPort> rawPort = nullptr);
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Queues the bytes for a printer: a role's name ("receipt", "label") or
    // the queue of a configured role. A known jobId gives that job, Repeated,
    // and queues nothing. Errors: BadJobId, NotConfigured, NoSpooler,
    // QueueMissing (the last listing lacks the queue), TooLarge, QueueFull.
    base::Expected<Submitted> Submit(std::string_view printer, std::string_view jobId, std::string bytes,
                                     std::string_view documentName);

    // The configured role that a printer names (as Submit reads it), valid
    // for the life of this object. Errors: NotConfigured.
    base::Expected<const Role*> FindRole(std::string_view printer) const;

    // One of the last KeptJobs jobs.
    std::optional<Job> Find(std::string_view jobId) const { return store_.Find(jobId); }
    // The job once it is handed over or has failed, or as it is at the
    // deadline; woken by the job's changes, never polling. Nothing for an
    // unknown id.
    std::optional<Job> WaitHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline) const
    {
        return store_.WaitHandedOver(jobId, deadline);
    }
    // The same without blocking: done is called exactly once, on any
    // thread, with what WaitHandedOver would return. It may run inside a
    // Submit (the job forgotten to make room for a new one): it hands its
    // work on rather than submitting itself.
    void WhenHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline,
                        std::function<void(std::optional<Job>)> done)
    {
        store_.WhenHandedOver(jobId, deadline, std::move(done));
    }

    const Roles& Configured() const { return roles_; }
    const JobsSettings& Settings() const { return settings_; }

    // The role's queue as last listed (by the watcher or by ListQueues).
    QueueState RoleQueue(RoleKind kind) const;

    // What the role's network printer last said of itself; nullopt for a
    // role without an address, and until the printer was first asked.
    std::optional<rawport::PrinterStatus> RolePrinter(RoleKind kind) const;

    // The spooler's queues (QueueWatcher::List); the roles' queue states
    // are refreshed from each listing. Errors: NoSpooler, and those of
    // QueueWatcher::List.
    base::Expected<Listing> ListQueues();

private:
    // The role's destination; null when this bridge cannot reach it.
    Destination* destinationFor(const Role& role) const;

    const Roles roles_;
    const JobsSettings settings_;
    JobStore store_;
    std::unique_ptr<QueueWatcher> watcher_; // null without a spooler
    std::mutex submitting_;                 // one Submit at a time: an id is checked and taken at once
    // Keyed by "queue …" or "address …"; declared after the store they
    // report to, so that their workers end first.
    std::map<std::string, std::unique_ptr<Destination>, std::less<>> destinations_;
};

} // namespace korvex::printing
