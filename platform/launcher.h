#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::platform {

// Whose desktop a launch reaches.
enum class LaunchSession {
    Own,         // this process's session and desktop: the tray and headless modes
    ConsoleUser, // the user signed in at the console: a service, whose own session has no visible desktop
};

// Chosen once at start-up, before the first launch; Own until then.
void SetLaunchSession(LaunchSession session);

// Hands an address to the operating system's default handler (the default
// browser for http and https) as one single argument that no shell reads.
// Returns once the hand-over is made, without waiting for the handler; the
// outcome is not reported to the caller.
//
// For LaunchSession::ConsoleUser the address goes to a copy of this program
// started in the console user's session with that user's token, environment
// and desktop, which then opens it there (see HandedOverAddress). When nobody
// is signed in at the console nothing is started, and a warning is logged.
void OpenWithDefaultHandler(std::string_view address);

// The first argument of the copy that OpenWithDefaultHandler starts in the
// console user's session; the address is the second and last.
inline constexpr std::string_view kHandOverFlag = "--open-url-in-user-session";

// The address, when the arguments after the program's name are those of
// the copy that OpenWithDefaultHandler starts in the console user's session;
// nothing otherwise.
inline std::optional<std::string> HandedOverAddress(const std::vector<std::string>& args)
{
    if (args.size() == 2 && args[0] == kHandOverFlag)
        return args[1];
    return std::nullopt;
}

} // namespace korvex::platform
