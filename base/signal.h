#pragma once

// Portable synchronisation: a signal that a click may be handed to, one
// wait that covers several of them, and a sleep that a stop request cuts.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace korvex::base {

class ClickSignal;

// Sleeps for the time given, or less when a stop is requested meanwhile.
// Returns true when the whole time passed, false once a stop is requested
// (at once when it already was): a loop of ticks ends on false.
template <class Rep, class Period>
bool SleepUnlessStopped(std::stop_token stop, std::chrono::duration<Rep, Period> time)
{
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, time, [] { return false; });
    return !stop.stop_requested();
}

// Waits until one of the signals is clicked and returns its position in
// the span, or nothing once a stop is requested. One wait covers all the
// signals at once: a click on any of them ends it.
std::optional<std::size_t> WaitAny(std::span<ClickSignal* const> signals, std::stop_token stop = {});

// A menu item's click notification: a signal without any buffer. Notify
// hands the click to a thread that waits on the signal (WaitAny) at that
// very moment; when nobody waits, the click is lost, not queued.
// Thread-safe.
class ClickSignal {
public:
    // Returns whether a waiter took the click.
    bool Notify();

private:
    struct Waiter {
        std::span<ClickSignal* const> signals;
        std::optional<std::size_t> clicked;
        std::condition_variable_any wake;
    };
    friend std::optional<std::size_t> WaitAny(std::span<ClickSignal* const>, std::stop_token);

    // One lock for every signal: a waiter joins several signals at once, and
    // clicks are far too rare for the lock to be contended.
    static std::mutex& mu()
    {
        static std::mutex m;
        return m;
    }
    std::vector<Waiter*> waiters_; // guarded by mu()
};

inline bool ClickSignal::Notify()
{
    std::lock_guard lock(mu());
    for (Waiter* w : waiters_) {
        if (w->clicked)
            continue; // woken by another click and not yet gone: busy
        auto at = std::find(w->signals.begin(), w->signals.end(), this);
        w->clicked = static_cast<std::size_t>(at - w->signals.begin());
        w->wake.notify_one();
        return true;
    }
    return false;
}

inline std::optional<std::size_t> WaitAny(std::span<ClickSignal* const> signals, std::stop_token stop)
{
    ClickSignal::Waiter self{signals, std::nullopt, {}};
    std::unique_lock lock(ClickSignal::mu());
    for (ClickSignal* s : signals)
        s->waiters_.push_back(&self);
    self.wake.wait(lock, stop, [&] { return self.clicked.has_value(); });
    for (ClickSignal* s : signals)
        std::erase(s->waiters_, &self);
    return self.clicked;
}

} // namespace korvex::base
