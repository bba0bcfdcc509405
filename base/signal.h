#pragma once

// Portable synchronisation for clicks: a signal that a click may be handed
// to, and one wait that covers several of them.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace korvex::base {

class ClickSignal;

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
