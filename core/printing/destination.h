#pragma once

// Where a role's jobs go: a queue of the system's spooler, or a network
// printer's raw port. Both take their jobs in order on one worker of their
// own, the only thread that calls the spooler or the printer, and report
// each job's state to the job store.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "core/printing/job_store.h"
#include "core/printing/settings.h"
#include "core/rawport/status.h"

namespace korvex::printing {

// A job's bytes on their way: moved from composition to the wire, never
// copied.
struct PendingJob {
    std::string Id;
    std::string DocumentName;
    std::string Bytes;
};

// A destination and its worker. Thread-safe.
class Destination {
public:
    virtual ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // The spooler's queue, or the printer's address as the roles file
    // writes it: a job's Queue.
    const std::string& Target() const { return target_; }

    // Whether one more job may wait now. Only Submit makes it false.
    bool HasRoom() const;
    // Queues the job for the worker (started on the first job), which
    // reports on it under its id. Errors: QueueFull past MaxWaiting.
    base::Result Submit(PendingJob job);

    // What the printer last said of itself; nullopt where a spooler stands
    // between, and until the printer was first asked.
    virtual std::optional<rawport::PrinterStatus> PrinterStatus() const { return std::nullopt; }

    // Asks the worker to leave, without waiting for it: the owner of many
    // destinations stops them all first, so that a hung one holds up its
    // own end only.
    void Stop();

protected:
    Destination(std::string target, JobStore& store, const JobsSettings& settings);

    // Starts the worker, if it is not running yet.
    void start();
    // Stops the worker and waits for it: each implementation's destructor
    // calls it before its own members go.
    void end();

    // On the worker, with no lock held: hands the job over and reports the
    // outcome to the store.
    virtual void handOver(PendingJob job) = 0;
    // On the worker between jobs: follows the jobs handed over; gives how
    // long to wait for a job before the next call.
    virtual std::chrono::milliseconds idle() = 0;

    const std::string target_;
    JobStore& store_;
    const JobsSettings settings_;

private:
    void work();

    mutable std::mutex mu_; // guards the waiting jobs and the flag
    std::deque<PendingJob> waiting_;
    bool stopping_ = false; // a flag rather than a stop token: see Jobs
    std::condition_variable wake_;
    std::jthread worker_;
};

} // namespace korvex::printing
