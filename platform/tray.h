#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace korvex::platform {

// A menu item's click notification: a signal without any buffer. A click
// reaches a waiter only if one is waiting at that moment; otherwise it is
// lost. Thread-safe.
class ClickSignal;

// A notification-area icon with a pop-up menu. Run is called on the
// process's first thread and does not return while the tray is up; the
// other operations may be called from the ready callback's thread.
class Tray {
public:
    virtual ~Tray() = default;

    // Creates the entry and its empty menu, calls onReady once on a thread of
    // its own, then runs the message loop. When the entry goes away (after
    // Quit, or at logoff or shutdown) it calls onExit on this thread.
    // Returns only when the message loop fails.
    virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
    virtual void SetTooltip(std::string_view text) = 0;
    virtual std::shared_ptr<ClickSignal> AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void AddSeparator() = 0;
    // Ends the tray; takes effect once per process.
    virtual void Quit() = 0;
};

// The system's tray. Where the system has none, Run logs that there is no
// tray and keeps the calling thread waiting for ever.
std::unique_ptr<Tray> NewTray();

} // namespace korvex::platform
