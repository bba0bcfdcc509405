#pragma once

// Starting a program on the desktop of the user signed in at the console,
// from a service. The system calls sit behind UserSessions so that a test
// can stand in a fake user: under Wine, as on a desktop Windows without
// services, there is no session apart from the caller's own.

#include <memory>
#include <string>
#include <string_view>

#include <windows.h>

#include "base/error.h"
#include "platform/win32/common.h"

namespace korvex::platform::win32 {

// An environment block and how to free it.
using Environment = std::unique_ptr<void, void (*)(void*)>;

// What CreateProcessAsUserW is given.
struct UserLaunch {
    HANDLE Token = nullptr;
    void* Environment = nullptr; // a block of UTF-16 strings
    std::wstring Application;
    std::wstring CommandLine;
    std::wstring Desktop;
};

class UserSessions {
public:
    virtual ~UserSessions() = default;
    // WTSGetActiveConsoleSessionId: 0xFFFFFFFF when no session is attached
    // to the console.
    virtual DWORD ActiveConsoleSession() = 0;
    // WTSQueryUserToken: the primary token of the user signed in at the
    // session; fails with ERROR_NO_TOKEN when nobody is.
    virtual base::Expected<Handle> UserToken(DWORD session) = 0;
    // CreateEnvironmentBlock: the user's own variables, not this process's.
    virtual base::Expected<Environment> UserEnvironment(HANDLE token) = 0;
    // CreateProcessAsUserW, without waiting for the program.
    virtual base::Result StartAsUser(UserLaunch launch) = 0;
};

// The system's calls.
std::unique_ptr<UserSessions> NewUserSessions();

// What became of a hand-over.
enum class HandOver { Started, NobodySignedIn };

// Starts program (the full path of this executable) in the console user's
// session, on "winsta0\default", with kHandOverFlag and the address as its
// two arguments. An error says why the system refused.
base::Expected<HandOver> StartInConsoleSession(UserSessions& sessions, std::wstring_view program,
                                               std::string_view address);

} // namespace korvex::platform::win32
