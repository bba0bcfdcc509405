#pragma once

// A spooler in memory, for the printing tests: it keeps what it was handed,
// says of each job the states of a script in turn (the last one repeats),
// and can be held so that a test sees jobs wait. Thread-safe.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace korvex::printing::testing {

using platform::SpoolJobState;

struct Spooled {
    std::string Queue;
    std::string DocumentName;
    std::string Data;
    std::uint32_t Id = 0;
};

class FakeSpooler : public platform::Spooler {
public:
    explicit FakeSpooler(std::vector<platform::PrintQueue> queues = {}) : queues_(std::move(queues)) { }

    // What JobState says of every job from now on, one state per call.
    void Script(std::deque<SpoolJobState> states)
    {
        std::lock_guard lock(mu_);
        script_ = std::move(states);
    }
    void SetQueues(std::vector<platform::PrintQueue> queues)
    {
        std::lock_guard lock(mu_);
        queues_ = std::move(queues);
    }
    // While held, Submit to that queue waits (a hung spooler).
    void Hold(const std::string& queue, bool held)
    {
        std::lock_guard lock(mu_);
        if (held)
            held_.insert(queue);
        else
            held_.erase(queue);
        released_.notify_all();
    }
    void FailSubmit(std::optional<std::string> message)
    {
        std::lock_guard lock(mu_);
        submitFailure_ = std::move(message);
    }
    std::vector<Spooled> Jobs() const
    {
        std::lock_guard lock(mu_);
        return spooled_;
    }
    // The number of Submit calls begun, held ones included.
    int Begun() const
    {
        std::lock_guard lock(mu_);
        return begun_;
    }

    base::Expected<std::vector<platform::PrintQueue>> ListQueues() override
    {
        std::unique_lock lock(mu_);
        mostListings_ = std::max(mostListings_, ++listings_);
        released_.wait(lock, [&] { return !listHeld_; });
        --listings_;
        if (listFailure_)
            return base::Fail(*listFailure_);
        return queues_;
    }
    // While held, ListQueues waits (a hung spooler).
    void HoldListing(bool held)
    {
        std::lock_guard lock(mu_);
        listHeld_ = held;
        released_.notify_all();
    }
    // The most ListQueues calls that ran at once.
    int MostListingsAtOnce() const
    {
        std::lock_guard lock(mu_);
        return mostListings_;
    }
    void FailList(std::optional<std::string> message)
    {
        std::lock_guard lock(mu_);
        listFailure_ = std::move(message);
    }

    base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view documentName,
                                         std::string_view data) override
    {
        std::unique_lock lock(mu_);
        ++begun_;
        released_.wait(lock, [&] { return !held_.contains(queue); });
        if (submitFailure_)
            return base::Fail(*submitFailure_);
        std::uint32_t id = ++lastId_;
        spooled_.push_back({std::string(queue), std::string(documentName), std::string(data), id});
        return id;
    }

    base::Expected<SpoolJobState> JobState(std::string_view, std::uint32_t job) override
    {
        std::lock_guard lock(mu_);
        auto& states = progress_[job];
        if (states.empty())
            states = script_;
        SpoolJobState state = states.empty() ? SpoolJobState::Unknown : states.front();
        if (states.size() > 1)
            states.pop_front();
        return state;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable released_;
    std::vector<platform::PrintQueue> queues_;
    std::set<std::string, std::less<>> held_;
    std::deque<SpoolJobState> script_{SpoolJobState::Printed};
    std::map<std::uint32_t, std::deque<SpoolJobState>> progress_;
    std::optional<std::string> submitFailure_;
    std::optional<std::string> listFailure_;
    bool listHeld_ = false;
    int listings_ = 0;
    int mostListings_ = 0;
    std::vector<Spooled> spooled_;
    std::uint32_t lastId_ = 0;
    int begun_ = 0;
};

} // namespace korvex::printing::testing
