#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace korvex::platform {

// The notification area as the tray's one entry sees it. The Windows tray
// puts Shell_NotifyIcon behind it; tests play the shell with a fake.
class NotificationArea {
public:
    virtual ~NotificationArea() = default;
    virtual bool Add(const std::u16string& tooltip) = 0;
    virtual bool Modify(const std::u16string& tooltip) = 0;
    virtual bool Delete() = 0;
    // A notification from the entry, which must be there.
    virtual bool Notify(const std::u16string& title, const std::u16string& text) = 0;
};

// The entry across the shell's life. At sign-in the program may start before
// the taskbar exists: the first add fails, and the entry is added with its
// current tooltip when the taskbar appears. The shell may also report a
// failed add for an entry it did add (a busy shell times the call out), so
// a failed add is checked with a modify, and the entry is always deleted at
// the end. A busy shell may also time the add out with a taskbar that is
// there already, and then no "taskbar created" ever comes: an entry that
// does not show is tried again on the owner's timer (Retry, every
// kRetryEvery) until the shell confirms it, for kRetryAttempts tries after
// each Show. What Shown reports is what the shell last confirmed. A
// notification waits for the entry: it is shown once the entry shows, and
// one that the shell refused is tried again with the entry's next add.
// Not thread-safe: the owner makes every call from one thread.
class TrayEntry {
public:
    explicit TrayEntry(NotificationArea& area) : area_(area) { }

    // Adds the entry with the current tooltip: at start, and whenever a new
    // taskbar appears. Returns whether the entry shows.
    bool Show();
    // Keeps the tooltip for later adds, and changes a showing entry at once.
    // Returns false only when a showing entry could not be changed.
    bool SetTooltip(std::u16string text);
    // Takes the entry away. Returns false only when an entry that showed
    // could not be deleted.
    bool Remove();
    // Shows a notification from the entry, now when it shows, or else with
    // its next add; a later notification replaces one still waiting.
    // Returns whether it was shown now.
    bool Notify(std::u16string title, std::u16string text);

    // One tick of the owner's retry timer: tries the entry again when it
    // does not show. Returns whether the timer should go on (the entry still
    // does not show, and tries are left).
    bool Retry();

    bool Shown() const { return shown_; }

    static constexpr std::chrono::seconds kRetryEvery{2};
    static constexpr int kRetryAttempts = 150; // five minutes

private:
    struct Notice {
        std::u16string Title, Text;
    };

    bool add();
    bool notify();

    NotificationArea& area_;
    std::u16string tooltip_;
    std::optional<Notice> notice_; // waiting for the entry
    bool shown_ = false;
    int retriesLeft_ = 0;
};

inline bool TrayEntry::add()
{
    // An entry that is still there (the shell announces a new taskbar also
    // when only its scale changed) refuses the add and takes the modify.
    shown_ = area_.Add(tooltip_) || area_.Modify(tooltip_);
    if (shown_)
        notify();
    return shown_;
}

inline bool TrayEntry::notify()
{
    if (!shown_ || !notice_ || !area_.Notify(notice_->Title, notice_->Text))
        return false;
    notice_.reset();
    return true;
}

inline bool TrayEntry::Notify(std::u16string title, std::u16string text)
{
    notice_ = Notice{std::move(title), std::move(text)};
    return notify();
}

inline bool TrayEntry::Show()
{
    retriesLeft_ = kRetryAttempts;
    return add();
}

inline bool TrayEntry::Retry()
{
    if (shown_ || retriesLeft_ <= 0)
        return false;
    --retriesLeft_;
    return !add() && retriesLeft_ > 0;
}

inline bool TrayEntry::SetTooltip(std::u16string text)
{
    tooltip_ = std::move(text);
    return !shown_ || area_.Modify(tooltip_);
}

inline bool TrayEntry::Remove()
{
    bool deleted = area_.Delete();
    bool ok = deleted || !shown_;
    shown_ = false;
    return ok;
}

} // namespace korvex::platform
