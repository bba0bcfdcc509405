#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace korvex::platform {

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

// A notification-area icon with a pop-up menu. Run is called on the
// process's first thread and does not return while the tray is up; the
// other operations may be called from any thread, the ready callback's
// included. A failure of an operation goes to the tray's diagnostic log and
// is not returned: the caller carries on either way.
class Tray {
public:
    virtual ~Tray() = default;

    // Creates the entry and its empty menu, calls onReady once on a thread of
    // the tray's own, then runs the message loop. When the entry goes away
    // (after Quit, or at logoff or shutdown) it calls onExit on this thread.
    // An entry that cannot be added yet (no taskbar so early in the sign-in)
    // does not hold onReady back: the tooltip and menu are set up all the
    // same, and the entry is added with them when the taskbar appears. When
    // the tray's window or menu cannot be made, onReady never runs and the
    // loop goes on regardless. Returns when the message loop fails, or after
    // onExit if onExit returns.
    virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
    // The hover text, cut to what the entry holds (FitTooltip).
    virtual void SetTooltip(std::string_view text) = 0;
    // Appends an enabled, unchecked item. The signal is never null; for an
    // item that could not be added it never fires.
    virtual std::shared_ptr<ClickSignal> AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void AddSeparator() = 0;
    // Ends the tray; takes effect once per process, later calls do nothing.
    virtual void Quit() = 0;
};

// The system's tray. Where the system has none, Run logs that there is no
// tray and keeps the calling thread waiting for ever.
std::unique_ptr<Tray> NewTray();

// The entry's hover text as the notification area stores it: UTF-16 in a
// buffer of kTooltipCapacity units with the terminating zero, so at most
// kTooltipCapacity - 1 units are kept, and a surrogate pair that would be
// split by the cut is dropped whole. Invalid UTF-8 becomes U+FFFD
// (base::ToUTF16).
inline constexpr std::size_t kTooltipCapacity = 128;
std::u16string FitTooltip(std::string_view utf8);

inline std::u16string FitTooltip(std::string_view utf8)
{
    std::u16string out = base::ToUTF16(utf8);
    if (out.size() > kTooltipCapacity - 1) {
        out.resize(kTooltipCapacity - 1);
        // The first half of a pair whose second half was cut off.
        if (out.back() >= 0xD800 && out.back() <= 0xDBFF)
            out.pop_back();
    }
    return out;
}

} // namespace korvex::platform
