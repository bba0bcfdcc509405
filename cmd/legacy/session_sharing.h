#pragma once

// The tray on a PC that it shares: with an earlier copy in its own sign-in
// session, and with other sessions' bridges (fast user switching) on the
// one port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/legacy/tray_menu.h"
#include "platform/instance.h"
#include "platform/message_box.h"
#include "platform/sockets.h"

namespace korvex::legacy {

// The session-wide name that keeps the tray single in its session.
inline constexpr std::string_view kTrayInstanceName = "KorvexClinicBridge.Tray";

// The exit status of a tray started while an earlier copy runs in the same
// session.
inline constexpr int kExitAlreadyRunning = 3;

// How long a later copy waits for the first to know whether it serves.
inline constexpr std::chrono::milliseconds kWaitForFirstCopy{5000};

// What the tray's entry tells the user when the server cannot listen on
// port: error is the listen's; holder, when the port is taken, the process
// that holds it as far as the system tells; ownSession, this process's.
TrayNotice ListenFailureNotice(std::int32_t port, const base::Error& error,
                               const std::optional<platform::PortHolder>& holder,
                               std::optional<std::uint32_t> ownSession);

// What a later copy does to the world, replaceable for tests.
struct LaterCopyActions {
    std::function<void(const std::string& address)> OpenBrowser = OpenInBrowser;
    std::function<void(std::string_view title, std::string_view text)> Tell = platform::ShowMessage;
};

// A copy started while an earlier one runs in this session: waits up to
// wait for the first copy to know whether it serves, then opens the first
// copy's status page, or else tells the user that the bridge already runs
// and does not serve. Adds no entry and starts no server; returns
// kExitAlreadyRunning.
int DeferToFirstCopy(const platform::SessionInstance& first, LaterCopyActions actions = {},
                     std::chrono::milliseconds wait = kWaitForFirstCopy);

} // namespace korvex::legacy
