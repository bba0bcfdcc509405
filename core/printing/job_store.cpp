#include "core/printing/job_store.h"

#include <algorithm>
#include <utility>

namespace korvex::printing {

namespace {

// A job that no more waiting can change: handed over, failed, or gone.
bool over(const Job* job) { return !job || HandedOver(*job) || job->State == JobState::Error; }

} // namespace

JobStore::JobStore(std::size_t kept) : kept_(kept) { }

JobStore::~JobStore()
{
    Calls calls;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (Waiter& w : waiters_) {
            const Entry* e = find(w.JobId);
            calls.emplace_back(std::move(w.Done), e ? std::optional<Job>(e->Record) : std::nullopt);
        }
        waiters_.clear();
    }
    timerWake_.notify_all();
    timer_ = {};
    for (auto& [done, job] : calls)
        done(std::move(job));
}

const JobStore::Entry* JobStore::find(std::string_view jobId) const
{
    auto it = std::ranges::find(jobs_, jobId, [](const Entry& e) { return std::string_view(e.Record.Id); });
    return it == jobs_.end() ? nullptr : &*it;
}

JobStore::Entry* JobStore::find(std::string_view jobId) { return const_cast<Entry*>(std::as_const(*this).find(jobId)); }

void JobStore::keepLastJobs(Calls& calls)
{
    // The oldest go first; a job that still waits stays, as its worker will
    // report on it.
    for (auto it = jobs_.begin(); jobs_.size() > kept_ && it != jobs_.end();)
        it = it->Waiting ? std::next(it) : jobs_.erase(it);
    takeDone(calls, std::chrono::steady_clock::time_point::min());
}

std::optional<Job> JobStore::Add(Job job)
{
    Calls calls;
    {
        std::lock_guard lock(mu_);
        if (const Entry* known = find(job.Id))
            return known->Record;
        jobs_.push_back({std::move(job)});
        keepLastJobs(calls);
    }
    for (auto& [done, job] : calls)
        done(std::move(job));
    return std::nullopt;
}

void JobStore::Remove(std::string_view jobId)
{
    std::lock_guard lock(mu_);
    std::erase_if(jobs_, [&](const Entry& e) { return e.Record.Id == jobId; });
}

void JobStore::Taken(std::string_view jobId)
{
    Calls calls;
    {
        std::lock_guard lock(mu_);
        if (Entry* entry = find(jobId))
            entry->Waiting = false;
        keepLastJobs(calls);
    }
    for (auto& [done, job] : calls)
        done(std::move(job));
}

bool JobStore::Update(std::string_view jobId, const std::function<void(Job&)>& change)
{
    Calls calls;
    {
        std::lock_guard lock(mu_);
        Entry* entry = find(jobId);
        if (!entry)
            return false;
        change(entry->Record);
        takeDone(calls, std::chrono::steady_clock::time_point::min());
    }
    jobChanged_.notify_all();
    for (auto& [done, job] : calls)
        done(std::move(job));
    return true;
}

std::optional<Job> JobStore::Find(std::string_view jobId) const
{
    std::lock_guard lock(mu_);
    const Entry* entry = find(jobId);
    return entry ? std::optional<Job>(entry->Record) : std::nullopt;
}

std::optional<Job> JobStore::WaitHandedOver(std::string_view jobId,
                                            std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mu_);
    auto current = [&]() -> const Job* {
        const Entry* entry = find(jobId);
        return entry ? &entry->Record : nullptr;
    };
    jobChanged_.wait_until(lock, deadline, [&] { return over(current()); });
    const Job* job = current();
    return job ? std::optional<Job>(*job) : std::nullopt;
}

void JobStore::WhenHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline,
                              std::function<void(std::optional<Job>)> done)
{
    std::optional<Job> now;
    {
        std::lock_guard lock(mu_);
        const Entry* entry = find(jobId);
        if (!over(entry ? &entry->Record : nullptr) && deadline > std::chrono::steady_clock::now() && !stopping_) {
            waiters_.push_back({std::string(jobId), deadline, std::move(done)});
            if (!timer_.joinable())
                timer_ = std::jthread([this] { time(); });
            timerWake_.notify_all();
            return;
        }
        if (entry)
            now = entry->Record;
    }
    done(std::move(now));
}

void JobStore::takeDone(Calls& calls, std::chrono::steady_clock::time_point now)
{
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        const Entry* entry = find(it->JobId);
        if (!over(entry ? &entry->Record : nullptr) && it->Deadline > now) {
            ++it;
            continue;
        }
        calls.emplace_back(std::move(it->Done), entry ? std::optional<Job>(entry->Record) : std::nullopt);
        it = waiters_.erase(it);
    }
}

void JobStore::time()
{
    std::unique_lock lock(mu_);
    while (!stopping_) {
        Calls calls;
        takeDone(calls, std::chrono::steady_clock::now());
        if (!calls.empty()) {
            lock.unlock();
            for (auto& [done, job] : calls)
                done(std::move(job));
            lock.lock();
            continue;
        }
        if (waiters_.empty()) {
            timerWake_.wait(lock);
            continue;
        }
        // A copy: the wait reads its deadline again after waking, when the
        // waiter it came from may have moved or gone.
        const auto next = std::ranges::min_element(waiters_, {}, &Waiter::Deadline)->Deadline;
        timerWake_.wait_until(lock, next);
    }
}

} // namespace korvex::printing
