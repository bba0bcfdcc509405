#include "platform/launcher.h"

#include <string>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/command_line.h"
#include "platform/log.h"
#include "platform/win32/common.h"
#include "platform/win32/user_session.h"

namespace korvex::platform {

void OpenWithDefaultHandler(std::string_view address)
{
    std::wstring wide = win32::Wide(address);

    // The shell may hand the address to an extension that it reaches through
    // COM, so this thread needs COM, single-threaded as the shell expects.
    // A thread that already has it in the other model keeps it (the launch
    // works there too); only what succeeds here is undone.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // The address is the "file" of the shell's open action: one argument,
    // read by no command interpreter. The browser is not waited for, and the
    // outcome is not reported.
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);

    if (SUCCEEDED(com))
        CoUninitialize();
}

// Nobody sees a service's own desktop, so the shell's open action has to run
// on the desktop of the user at the console. The service cannot call the
// shell there itself; a copy of this program, started as that user, does it.
void OpenInConsoleUserSession(std::string_view address)
{
    auto outcome = [&]() -> base::Expected<win32::HandOver> {
        auto program = win32::ExecutablePath();
        if (!program)
            return base::Fail(program.error());
        return win32::StartInConsoleSession(*win32::NewUserSessions(), *program, address);
    }();
    if (!outcome)
        log::Print("open-url: could not start the browser in the console user's session: " + outcome.error().Message(),
                   log::Level::Warning);
    else if (*outcome == win32::HandOver::NobodySignedIn)
        log::Print("open-url: nobody is signed in at the console; the address was not opened", log::Level::Warning);
}

ClientDesktop ClientOnOwnDesktop(const AcceptedConnection& connection)
{
    return CompareSessions(SessionOfClient(connection), OwnSession());
}

ClientDesktop ClientOnConsoleUserDesktop(const AcceptedConnection& connection)
{
    // The session that OpenInConsoleUserSession would start its copy in;
    // none while no session is attached to the console.
    std::optional<std::uint32_t> console;
    if (DWORD session = WTSGetActiveConsoleSessionId(); session != 0xFFFFFFFF)
        console = session;
    return CompareSessions(SessionOfClient(connection), console);
}

namespace {

class SystemUserSessions final : public win32::UserSessions {
public:
    DWORD ActiveConsoleSession() override { return WTSGetActiveConsoleSessionId(); }

    base::Expected<win32::Handle> UserToken(DWORD session) override
    {
        HANDLE token = nullptr;
        if (!WTSQueryUserToken(session, &token))
            return base::Fail(win32::SystemError(GetLastError()));
        return win32::Handle(token);
    }

    base::Expected<win32::Environment> UserEnvironment(HANDLE token) override
    {
        void* block = nullptr;
        if (!CreateEnvironmentBlock(&block, token, FALSE))
            return base::Fail(win32::SystemError(GetLastError()));
        return win32::Environment(block, [](void* b) { DestroyEnvironmentBlock(b); });
    }

    base::Result StartAsUser(win32::UserLaunch launch) override
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.lpDesktop = launch.Desktop.data();
        PROCESS_INFORMATION info{};
        if (!CreateProcessAsUserW(launch.Token, launch.Application.c_str(), launch.CommandLine.data(), nullptr, nullptr,
                                  FALSE, CREATE_UNICODE_ENVIRONMENT, launch.Environment, nullptr, &startup, &info))
            return base::Fail(win32::SystemError(GetLastError()));
        // Not waited for: the copy ends by itself once the shell has the address.
        win32::Handle process(info.hProcess), thread(info.hThread);
        return {};
    }
};

} // namespace

namespace win32 {

std::unique_ptr<UserSessions> NewUserSessions() { return std::make_unique<SystemUserSessions>(); }

base::Expected<HandOver> StartInConsoleSession(UserSessions& sessions, std::wstring_view program,
                                               std::string_view address)
{
    // A NUL would end the command line early: such an address cannot
    // travel unchanged, so it is not handed over at all.
    if (address.find('\0') != std::string_view::npos)
        return base::Fail(std::string("the address holds a NUL character"));
    // While the console changes hands no session is attached to it.
    DWORD session = sessions.ActiveConsoleSession();
    if (session == 0xFFFFFFFF)
        return HandOver::NobodySignedIn;
    auto token = sessions.UserToken(session);
    if (!token) {
        // The console shows the sign-in screen: a session without a user.
        if (token.error().Code() == std::error_code(ERROR_NO_TOKEN, win32::SystemCategory()))
            return HandOver::NobodySignedIn;
        return base::Fail(token.error());
    }
    auto environment = sessions.UserEnvironment(token->get());
    if (!environment)
        return base::Fail(environment.error());

    // The address travels as one argument by the rules that the copy's
    // CommandLineToArgvW undoes; no command interpreter reads it.
    std::string arguments = " " + std::string(kHandOverFlag) + " " + EscapeArg(address);
    UserLaunch launch;
    launch.Token = token->get();
    launch.Environment = environment->get();
    launch.Application = std::wstring(program);
    launch.CommandLine = Wide(EscapeArg(Utf8(program)) + arguments);
    launch.Desktop = L"winsta0\\default";
    if (auto started = sessions.StartAsUser(std::move(launch)); !started)
        return base::Fail(started.error());
    return HandOver::Started;
}

} // namespace win32

} // namespace korvex::platform
