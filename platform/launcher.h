#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sockets.h"

namespace korvex::platform {

// Hands an address to the operating system's default handler (the default
// browser for http and https) in this process's own session, as one single
// argument that no shell reads. Returns once the hand-over is made, without
// waiting for the handler; the outcome is not reported to the caller.
void OpenWithDefaultHandler(std::string_view address);

// The same on the desktop of the user signed in at the console: a service's
// launch, whose own session has no visible desktop. The address goes to a
// copy of this program started in that session with the user's token,
// environment and desktop, with kHandOverFlag and the address as its two
// arguments; the copy then opens it there. When nobody is signed in at the
// console nothing is started, and a warning is logged. Where the system has
// no sessions apart from the caller's, this is OpenWithDefaultHandler.
void OpenInConsoleUserSession(std::string_view address);

// The first argument of the copy that OpenInConsoleUserSession starts; the
// address is the second and last.
inline constexpr std::string_view kHandOverFlag = "--open-url-in-user-session";

// Where the program at the client end of a connection runs, seen from the
// desktop that a launch opens on.
enum class ClientDesktop {
    Same,    // the session whose desktop the launch opens on
    Other,   // another sign-in session: another user's desktop, or a locked one
    Unknown, // the system does not tell
};

// Other only when both sessions are known and differ.
inline ClientDesktop CompareSessions(std::optional<std::uint32_t> client, std::optional<std::uint32_t> launches)
{
    if (!client || !launches)
        return ClientDesktop::Unknown;
    return *client == *launches ? ClientDesktop::Same : ClientDesktop::Other;
}

// The client's desktop, for OpenWithDefaultHandler's launches (this
// process's session) and for OpenInConsoleUserSession's (the console
// user's). Where the system has no sessions apart from the caller's, Same.
ClientDesktop ClientOnOwnDesktop(const AcceptedConnection& connection);
ClientDesktop ClientOnConsoleUserDesktop(const AcceptedConnection& connection);

} // namespace korvex::platform
