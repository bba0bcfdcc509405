#include "core/printing/queue_watcher.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/printing/errors.h"

namespace korvex::printing {

QueueWatcher::QueueWatcher(std::shared_ptr<platform::Spooler> spooler, const JobsSettings& settings, Watch watch)
    : spooler_(std::move(spooler)), settings_(settings), watch_(watch)
{
    std::lock_guard lock(mu_);
    if (watch_ == Watch::Periodically)
        start();
}

QueueWatcher::~QueueWatcher()
{
    Stop();
    thread_ = {};
}

void QueueWatcher::Stop()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    watchWake_.notify_all();
}

void QueueWatcher::start()
{
    if (!thread_.joinable() && !stopping_)
        thread_ = std::jthread([this] { watch(); });
}

QueueState QueueWatcher::State(std::string_view queue) const
{
    std::lock_guard lock(mu_);
    QueueState state;
    state.Listed = listed_;
    auto it = std::ranges::find(queues_, queue, &platform::PrintQueue::Name);
    if (it != queues_.end()) {
        state.Exists = true;
        state.Offline = it->Offline;
        state.Paused = it->Paused;
        state.Error = it->Error;
    }
    return state;
}

bool QueueWatcher::Listed() const
{
    std::lock_guard lock(mu_);
    return listed_;
}

bool QueueWatcher::Missing(std::string_view queue) const
{
    std::lock_guard lock(mu_);
    return listed_ && std::ranges::find(queues_, queue, &platform::PrintQueue::Name) == queues_.end();
}

base::Expected<Listing> QueueWatcher::List()
{
    std::unique_lock lock(mu_);
    start();
    // One caller at a time waits for a listing of its own; the others, and
    // it too once its wait is over, are answered from the last listing.
    bool fresh = false;
    if (!listWaiter_) {
        listWaiter_ = true;
        const std::uint64_t asked = ++listsAsked_;
        watchWake_.notify_all();
        fresh = listedWake_.wait_for(lock, settings_.ListWait, [&] { return listsDone_ >= asked; });
        listWaiter_ = false;
        if (fresh && listError_)
            return base::Fail(*listError_);
    }
    if (!listedAt_) {
        if (listError_)
            return base::Fail(*listError_);
        return base::Fail(base::Error("the print spooler has not listed its printers within " +
                                          std::to_string(settings_.ListWait.count()) + " ms",
                                      Errc::SpoolerSlow));
    }
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *listedAt_);
    return Listing{queues_, fresh, fresh ? std::chrono::milliseconds(0) : age};
}

void QueueWatcher::watch()
{
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // Every listing asked for before this one began is answered by it.
        const std::uint64_t answers = listsAsked_;
        lock.unlock();
        auto queues = spooler_->ListQueues();
        lock.lock();
        if (queues) {
            queues_ = std::move(*queues);
            listed_ = true;
            listedAt_ = std::chrono::steady_clock::now();
            listError_.reset();
        } else {
            // A spooler that cannot list its queues says nothing of them:
            // the devices show them unknown, and jobs are tried rather than
            // refused.
            queues_.clear();
            listed_ = false;
            listedAt_.reset();
            listError_ = queues.error();
        }
        listsDone_ = answers;
        listedWake_.notify_all();
        auto asked = [&] { return stopping_ || listsAsked_ > listsDone_; };
        if (watch_ == Watch::Periodically)
            watchWake_.wait_for(lock, settings_.QueuePeriod, asked);
        else
            watchWake_.wait(lock, asked);
    }
}

} // namespace korvex::printing
