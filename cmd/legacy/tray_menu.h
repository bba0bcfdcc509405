#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/tray.h"

namespace korvex::legacy {

// Opens an address in the user's default browser, as one argument that no
// shell reads. Not waited for; the outcome, a failure included, is ignored.
void OpenInBrowser(const std::string& address);

// The status page of the bridge that serves on port.
std::string StatusPageAddress(std::int32_t port);

// A notification from the tray's entry.
struct TrayNotice {
    std::string Title;
    std::string Text;
    bool operator==(const TrayNotice&) const = default;
};

// What the tray menu does to the world, replaceable for tests.
struct TrayActions {
    std::function<void(const std::string& address)> OpenBrowser = OpenInBrowser;
    // onExit: ends the process at once with status 0; the server is not
    // stopped first.
    std::function<void()> Exit = [] { platform::EndProcess(0); };
};

// Runs the tray menu on the calling thread, which must be the process's
// first: the entry "Korvex Clinic Bridge (Legacy)" with "Open Status Page"
// (the status page on 127.0.0.1 at port), a separator and "Quit". Returns
// only when the tray's message loop failed, or after actions.Exit returns;
// "Quit" and the end of the logon call actions.Exit. A notice, when given,
// is shown from the entry once the menu is filled.
void RunTray(platform::Tray& tray, std::int32_t port, std::optional<TrayNotice> notice = {}, TrayActions actions = {});

} // namespace korvex::legacy
