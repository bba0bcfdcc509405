#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "base/text.h"

namespace korvex::platform {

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
    virtual std::shared_ptr<base::ClickSignal> AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void AddSeparator() = 0;
    // Shows a notification from the entry (a balloon; a toast on newer
    // systems), each text cut to what the entry holds (FitText with
    // kNoticeTitleCapacity and kNoticeTextCapacity). An entry that does not
    // show yet shows it once the shell confirms the entry.
    virtual void Notify(std::string_view title, std::string_view text) = 0;
    // Ends the tray; takes effect once per process, later calls do nothing.
    virtual void Quit() = 0;
};

// The system's tray. Where the system has none, Run logs that there is no
// tray and keeps the calling thread waiting for ever.
std::unique_ptr<Tray> NewTray();

// A text as the notification area stores it: UTF-16 in a buffer of
// capacity units with the terminating zero, so at most capacity - 1 units
// are kept, and a surrogate pair that would be split by the cut is dropped
// whole. Invalid UTF-8 becomes U+FFFD (base::ToUTF16).
std::u16string FitText(std::string_view utf8, std::size_t capacity);

// The buffers of the entry's hover text and of a notification's title and
// text.
inline constexpr std::size_t kTooltipCapacity = 128;
inline constexpr std::size_t kNoticeTitleCapacity = 64;
inline constexpr std::size_t kNoticeTextCapacity = 256;

inline std::u16string FitText(std::string_view utf8, std::size_t capacity)
{
    std::u16string out = base::ToUTF16(utf8);
    if (out.size() > capacity - 1) {
        out.resize(capacity - 1);
        // The first half of a pair whose second half was cut off.
        if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF)
            out.pop_back();
    }
    return out;
}

// The entry's hover text.
inline std::u16string FitTooltip(std::string_view utf8) { return FitText(utf8, kTooltipCapacity); }

} // namespace korvex::platform
