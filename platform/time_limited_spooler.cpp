#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/spooler.h"

namespace korvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The calls on one queue (or the listings), run on the lane's thread one
// after the other.
struct Lane {
    std::function<void()> Next; // the call handed to the thread, until it takes it
    bool Busy = false;          // a call is handed over or running
    bool GivenUp = false;       // and its caller no longer waits for it
    Clock::time_point Began;
    std::condition_variable Wake; // a call is handed over, or the spooler ends
    std::jthread Thread;
};

// What the lanes' threads share with the spooler. A thread stuck in a call
// when the spooler ends keeps it, and the inner spooler, alive until the
// call returns.
struct State {
    explicit State(std::shared_ptr<Spooler> inner) : Inner(std::move(inner)) { }
    const std::shared_ptr<Spooler> Inner;
    std::mutex Mu; // guards everything below
    bool Ending = false;
    std::condition_variable Returned; // a call returned, or one was given up
    Lane Listings;
    std::map<std::string, std::unique_ptr<Lane>, std::less<>> Queues;
};

void serve(State& state, Lane& lane)
{
    std::unique_lock lock(state.Mu);
    for (;;) {
        lane.Wake.wait(lock, [&] { return state.Ending || lane.Next; });
        if (!lane.Next)
            return;
        auto call = std::exchange(lane.Next, nullptr);
        lock.unlock();
        call(); // stores its result and frees the lane, under the lock
        lock.lock();
    }
}

std::string milliseconds(Clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

class TimeLimitedSpooler final : public Spooler {
public:
    TimeLimitedSpooler(std::shared_ptr<Spooler> inner, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(std::move(inner))), limit_(limit)
    { }

    ~TimeLimitedSpooler() override
    {
        std::vector<std::jthread> ending;
        {
            std::lock_guard lock(state_->Mu);
            state_->Ending = true;
            auto end = [&](Lane& lane) {
                lane.Wake.notify_all();
                if (!lane.Thread.joinable())
                    return;
                // A call that the system library never returns cannot be
                // waited for here: its thread ends when the call does, or
                // with the process.
                if (lane.Busy && lane.GivenUp)
                    lane.Thread.detach();
                else
                    ending.push_back(std::move(lane.Thread));
            };
            end(state_->Listings);
            for (auto& [name, lane] : state_->Queues)
                end(*lane);
        }
        ending.clear(); // joined
    }

    TimeLimitedSpooler(const TimeLimitedSpooler&) = delete;
    TimeLimitedSpooler& operator=(const TimeLimitedSpooler&) = delete;

    base::Expected<std::vector<PrintQueue>> ListQueues() override
    {
        return call<std::vector<PrintQueue>>(std::nullopt, "cannot list the print queues",
                                             [](Spooler& s) { return s.ListQueues(); });
    }

    base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view documentName,
                                         std::string_view data) override
    {
        // The call may outlive its caller, and so the caller's bytes.
        return call<std::uint32_t>(
            queue, "cannot hand the job to the print queue " + base::Quote(queue),
            [queue = std::string(queue), name = std::string(documentName), bytes = std::string(data)](Spooler& s) {
                return s.Submit(queue, name, bytes);
            },
            " (it may still take the job once it answers)");
    }

    base::Expected<SpoolJobState> JobState(std::string_view queue, std::uint32_t job) override
    {
        return call<SpoolJobState>(
            queue, "cannot read the state of job " + std::to_string(job) + " on the print queue " + base::Quote(queue),
            [queue = std::string(queue), job](Spooler& s) { return s.JobState(queue, job); });
    }

private:
    // The lane of a queue, or the listings' (nullopt), its thread started on
    // first use. With the lock held.
    Lane& laneFor(std::optional<std::string_view> queue)
    {
        Lane* lane = &state_->Listings;
        if (queue) {
            auto it = state_->Queues.find(*queue);
            if (it == state_->Queues.end())
                it = state_->Queues.emplace(std::string(*queue), std::make_unique<Lane>()).first;
            lane = it->second.get();
        }
        if (!lane->Thread.joinable())
            lane->Thread = std::jthread([state = state_, lane] { serve(*state, *lane); });
        return *lane;
    }

    template <typename T, typename Call>
    base::Expected<T> call(std::optional<std::string_view> queue, const std::string& what, Call run,
                           std::string_view givenUpNote = {})
    {
        auto result = std::make_shared<std::optional<base::Expected<T>>>();
        std::unique_lock lock(state_->Mu);
        Lane& lane = laneFor(queue);
        auto timedOut = [&](std::string why) {
            return base::Fail(base::Error(what + ": " + why, std::make_error_code(std::errc::timed_out)));
        };

        // An earlier call on the queue that the spooler is still answering
        // is waited for: its own caller gives it up at its limit at the
        // latest, and from then on the queue is refused at once.
        state_->Returned.wait(lock, [&] { return !lane.Busy || lane.GivenUp; });
        if (lane.Busy)
            return timedOut("the print spooler has not returned from an earlier call, made " +
                            milliseconds(Clock::now() - lane.Began) + " ago");
        lane.Busy = true;
        lane.Began = Clock::now();
        const auto deadline = lane.Began + limit_;
        lane.Next = [state = state_, lanePtr = &lane, result, run = std::move(run)] {
            auto r = run(*state->Inner);
            std::lock_guard done(state->Mu);
            *result = std::move(r);
            lanePtr->Busy = lanePtr->GivenUp = false;
            state->Returned.notify_all();
        };
        lane.Wake.notify_one();

        if (!state_->Returned.wait_until(lock, deadline, [&] { return result->has_value(); })) {
            lane.GivenUp = true;
            state_->Returned.notify_all(); // the queue's next callers are refused at once
            return timedOut("the print spooler did not answer within " + milliseconds(limit_) +
                            std::string(givenUpNote));
        }
        return std::move(**result);
    }

    const std::shared_ptr<State> state_;
    const std::chrono::milliseconds limit_;
};

} // namespace

std::unique_ptr<Spooler> NewTimeLimitedSpooler(std::shared_ptr<Spooler> inner, std::chrono::milliseconds limit)
{
    return std::make_unique<TimeLimitedSpooler>(std::move(inner), limit);
}

} // namespace korvex::platform
