/*
 * Words the notice for a port that could not be opened, and makes a later tray copy give way to
 * the first. The notice is chosen by the error's code, then by what is known of the process
 * holding the port. The later copy polls the value the first one announces and turns it into a
 * browser launch or a message, both through the actions passed in.
 */
#include "cmd/legacy/session_sharing.h"

#include <thread>

#include "platform/sockets.h"

namespace korvex::legacy {

namespace {

constexpr std::string_view kProduct = "Korvex Clinic Bridge";
constexpr std::chrono::milliseconds kPollEvery{50};

std::string portTakenText(const std::string& port, const std::optional<platform::PortHolder>& holder,
                          std::optional<std::uint32_t> ownSession)
{
    const std::string cannotServe = ", so web pages cannot reach this bridge. Free the port, then start it again.";
    if (!holder)
        return "Port " + port + " is in use by another program" + cannotServe;
    const std::string process = "process " + std::to_string(holder->ProcessId);
    if (!holder->ThisProgram)
        return "Port " + port + " is in use by " + (holder->Image.empty() ? "a program" : holder->Image) + " (" +
               process + ")" + cannotServe;
    // An unknown holder session is taken for this one, so both dereferences below have a value.
    // Equality comes before the test for 0: a holder in session 0 is another copy when seen from
    // session 0, but the service when seen from session 2.
    if (!holder->Session || holder->Session == ownSession)
        return "Port " + port + " is held by another copy of the bridge (" + process +
               "), which serves this session's web pages. This copy is not needed: choose Quit.";
    // Session 0 holds the services alone.
    if (*holder->Session == 0)
        return "Port " + port +
               " is held by the bridge's service, which serves this computer's web pages. This copy is not "
               "needed: choose Quit.";
    return "Port " + port + " is held by the bridge of another signed-in user (session " +
           std::to_string(*holder->Session) +
           "). Web pages in this session reach that bridge, which opens no addresses here. On a computer "
           "shared by several signed-in users, the bridge runs as a service.";
}

} // namespace

TrayNotice ListenFailureNotice(std::int32_t port, const base::Error& error,
                               const std::optional<platform::PortHolder>& holder,
                               std::optional<std::uint32_t> ownSession)
{
    TrayNotice notice{std::string(kProduct) + " is not serving", {}};
    const std::string number = std::to_string(port);
    // The holder matters only for a taken port; any other failure quotes the error itself.
    if (platform::IsAddressInUse(error.Code()))
        notice.Text = portTakenText(number, holder, ownSession);
    else
        notice.Text =
            "The bridge cannot listen on port " + number + " (" + error.Message() + "), so web pages cannot reach it.";
    return notice;
}

int DeferToFirstCopy(const platform::SessionInstance& first, LaterCopyActions actions, std::chrono::milliseconds wait)
{
    // The steady clock keeps the limit independent of changes to the system time. One read comes
    // before the loop, so an answer already there costs no sleep.
    const auto until = std::chrono::steady_clock::now() + wait;
    std::int32_t serving = first.Announced();
    while (serving == platform::kInstanceStarting && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kPollEvery);
        serving = first.Announced();
    }
    // A positive value is the port the first copy serves on. It may differ from the one this copy
    // was started with, so the page's address is built from it.
    if (serving > 0) {
        actions.OpenBrowser(StatusPageAddress(serving));
    } else if (serving == platform::kInstanceStarting) {
        actions.Tell(kProduct, std::string(kProduct) + " already runs in this session and is still starting. "
                                                       "Its icon is in the notification area.");
    } else {
        actions.Tell(kProduct, std::string(kProduct) +
                                   " already runs in this session, but it does not serve web pages; its notification "
                                   "in the notification area says why. Choose Quit on its icon there before you "
                                   "start it again.");
    }
    return kExitAlreadyRunning;
}

} // namespace korvex::legacy
