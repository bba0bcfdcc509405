#pragma once

// The spooler's queues as last listed: the roles' devices show their
// queues' states from it, and a job for a queue it lacks is refused.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/printing/settings.h"
#include "platform/spooler.h"

namespace korvex::printing {

// The spooler's queues as ListQueues gives them.
struct Listing {
    std::vector<platform::PrintQueue> Queues;
    bool Fresh = false;               // listed for this call; else the last listing, which is Age old
    std::chrono::milliseconds Age{0}; // since the listing ended
};

// A queue as the last listing saw it.
struct QueueState {
    bool Listed = false; // false until the spooler's queues were listed once
    bool Exists = false;
    bool Offline = false;
    bool Paused = false;
    bool Error = false;
};

// The queue watcher: a thread of its own, the only one that lists the
// spooler's queues, so that at most one listing runs at a time and a hung
// spooler holds up that thread only. It lists every QueuePeriod when asked
// to watch periodically (some role has a queue), else only for the callers
// of List. Thread-safe.
class QueueWatcher {
public:
    enum class Watch { Periodically, OnRequest };

    QueueWatcher(std::shared_ptr<platform::Spooler> spooler, const JobsSettings& settings, Watch watch);
    ~QueueWatcher();
    QueueWatcher(const QueueWatcher&) = delete;
    QueueWatcher& operator=(const QueueWatcher&) = delete;

    // The queues, listed now for one caller at a time, waited for at most
    // ListWait; a caller while another waits, or one whose listing does not
    // come in time, gets the last listing with its age. Errors:
    // SpoolerSlow when no listing has come yet; the spooler's own error
    // when the listing made for this call failed.
    base::Expected<Listing> List();

    // The queue as last listed.
    QueueState State(std::string_view queue) const;
    // Whether the last listing worked (false before the first).
    bool Listed() const;
    // The last listing lacks the queue (false before a listing).
    bool Missing(std::string_view queue) const;

    // Asks the thread to leave, without waiting for it (see Destination::Stop).
    void Stop();

private:
    void start(); // with mu_ held
    void watch();

    const std::shared_ptr<platform::Spooler> spooler_;
    const JobsSettings settings_;
    const Watch watch_;

    mutable std::mutex mu_; // guards everything below but the thread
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
    bool stopping_ = false; // a flag rather than a stop token: see Jobs
    std::condition_variable watchWake_;
    std::condition_variable listedWake_;
    std::jthread thread_; // declared last: joined first
};

} // namespace korvex::printing
