// Plays the user and the session manager against the bridge's tray window,
// from a second program in the same Wine prefix. One action per run; exit
// status 0 when it worked, 1 otherwise, with a line on standard error.
//
//   tray_poke wait         the tray's window exists
//   tray_poke menu-quit    a right click on the entry opens the menu, then
//                          the keyboard chooses its last item, "Quit"
//   tray_poke end-session  the session ends (WM_ENDSESSION), as at logoff
//   tray_poke taskbar-created  a taskbar announces itself (TaskbarCreated), as
//                          when the shell starts after the program or restarts
//   tray_poke count        prints how many tray windows there are
//   tray_poke message-ok   a message box titled "Korvex Clinic Bridge" shows:
//                          prints its text and chooses OK
#include <cstdio>
#include <cstring>
#include <cwchar>

#include <windows.h>

namespace {

// The tray's own names (platform/win32/tray.cpp).
constexpr wchar_t kTrayClass[] = L"KorvexBridgeTray";
constexpr UINT kNotifyMessage = WM_APP + 1;

HWND waitForWindow(const wchar_t* className, bool visible)
{
    for (int i = 0; i < 300; ++i) {
        HWND w = FindWindowW(className, nullptr);
        if (w && (!visible || IsWindowVisible(w)))
            return w;
        Sleep(100);
    }
    return nullptr;
}

int fail(const char* what)
{
    std::fprintf(stderr, "tray_poke: %s\n", what);
    return 1;
}

void key(HWND menu, WPARAM vk)
{
    PostMessageW(menu, WM_KEYDOWN, vk, 1);
    PostMessageW(menu, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
    Sleep(200);
}

} // namespace

BOOL CALLBACK countTray(HWND window, LPARAM count)
{
    wchar_t name[64] = {};
    if (GetClassNameW(window, name, 64) && std::wcscmp(name, kTrayClass) == 0)
        ++*reinterpret_cast<int*>(count);
    return TRUE;
}

// The message box of a second start: the dialog class, and the static
// control that MessageBox gives the id 0xFFFF.
int messageOk()
{
    HWND box = nullptr;
    for (int i = 0; i < 300 && !box; ++i, Sleep(100))
        box = FindWindowW(L"#32770", L"Korvex Clinic Bridge");
    if (!box)
        return fail("no message box");
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    char utf8[4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("%s\n", utf8);
    std::fflush(stdout);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return fail("usage: tray_poke wait|menu-quit|end-session|taskbar-created|count|message-ok");
    if (std::strcmp(argv[1], "message-ok") == 0)
        return messageOk();
    HWND tray = waitForWindow(kTrayClass, false);
    if (!tray)
        return fail("no tray window");

    if (std::strcmp(argv[1], "wait") == 0)
        return 0;
    if (std::strcmp(argv[1], "count") == 0) {
        int count = 0;
        EnumWindows(countTray, reinterpret_cast<LPARAM>(&count));
        std::printf("%d\n", count);
        return 0;
    }

    if (std::strcmp(argv[1], "menu-quit") == 0) {
        // What the shell sends for a right button released over the entry.
        PostMessageW(tray, kNotifyMessage, 1, WM_RBUTTONUP);
        HWND menu = waitForWindow(L"#32768", true); // the pop-up menu's window class
        if (!menu)
            return fail("the menu did not open");
        // Down to the first item, on past the separator to the last, choose.
        key(menu, VK_DOWN);
        key(menu, VK_DOWN);
        key(menu, VK_RETURN);
        return 0;
    }

    if (std::strcmp(argv[1], "end-session") == 0) {
        // The session manager asks, then announces the end. The bridge ends
        // inside the second message, so its answer never comes.
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
        SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
        return 0;
    }
    if (std::strcmp(argv[1], "taskbar-created") == 0) {
        // Sent to the tray's window alone, not broadcast: other programs of
        // the prefix need not hear it.
        UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        DWORD_PTR answer = 0;
        if (!taskbarCreated || !SendMessageTimeoutW(tray, taskbarCreated, 0, 0, SMTO_BLOCK, 5000, &answer))
            return fail("TaskbarCreated was not taken");
        return 0;
    }
    return fail("unknown action");
}
