#pragma once

// The print jobs that the bridge was handed, kept by their client-chosen ids
// so that the same id again prints nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/printing/job.h"

namespace korvex::printing {

// The last jobs, oldest first, with the waits for a job to be handed over:
// a caller blocked in WaitHandedOver, or a callback (WhenHandedOver) called
// on the thread that changed the job or, at its deadline, on the store's
// timer thread (started by the first such callback). The destinations'
// workers report their jobs' states here. Thread-safe.
class JobStore {
public:
    // Keeps the last `kept` jobs, and any older one still waiting for its
    // worker.
    explicit JobStore(std::size_t kept);
    ~JobStore(); // callbacks still waiting are called with the job as it is
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Adds the job, waiting for its worker; or, when its id is known, gives
    // the job known under it and adds nothing.
    std::optional<Job> Add(Job job);
    // Drops a job that Add added but that its destination refused.
    void Remove(std::string_view jobId);
    // The worker took the job: it is forgotten in its turn.
    void Taken(std::string_view jobId);
    // Changes the job's record and wakes its waiters; false when the job is
    // no longer kept.
    bool Update(std::string_view jobId, const std::function<void(Job&)>& change);

    std::optional<Job> Find(std::string_view jobId) const;

    // The job once it is handed over or has failed, or as it is at the
    // deadline; woken by the job's changes, never polling. Nothing for an
    // unknown id, or one forgotten while waited for.
    std::optional<Job> WaitHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline) const;
    // The same without blocking: done gets, exactly once and on any thread,
    // what WaitHandedOver would return; at once when that is known already.
    void WhenHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline,
                        std::function<void(std::optional<Job>)> done);

private:
    struct Entry {
        Job Record;
        bool Waiting = true; // not yet taken by its worker: kept whatever its age
    };
    struct Waiter {
        std::string JobId;
        std::chrono::steady_clock::time_point Deadline;
        std::function<void(std::optional<Job>)> Done;
    };
    using Calls = std::vector<std::pair<std::function<void(std::optional<Job>)>, std::optional<Job>>>;

    const Entry* find(std::string_view jobId) const; // with mu_ held
    Entry* find(std::string_view jobId);             // with mu_ held
    void keepLastJobs(Calls& calls);                 // with mu_ held
    // The waiters whose job is over, or whose deadline has passed, taken
    // out with what they get (with mu_ held).
    void takeDone(Calls& calls, std::chrono::steady_clock::time_point now);
    void time();

    const std::size_t kept_;
    mutable std::mutex mu_;  // guards everything below but the thread
    std::deque<Entry> jobs_; // oldest first
    std::vector<Waiter> waiters_;
    bool stopping_ = false; // a flag rather than a stop token: see Jobs
    std::condition_variable timerWake_;
    mutable std::condition_variable jobChanged_;
    std::jthread timer_; // declared last: joined first
};

} // namespace korvex::printing
