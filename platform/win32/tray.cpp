#include "platform/tray.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <windows.h>
#include <shellapi.h>

#include "platform/log.h"
#include "platform/tray_entry.h"
#include "platform/win32/common.h"

namespace korvex::platform {

namespace {

// The tray's diagnostic log: each line goes to the debugger's channel
// (DebugView, or WINEDEBUG=+debugstr under Wine) and, as a log line, to
// standard error. Nothing here ever stops the program.
void diag(const std::string& message)
{
    std::string line = "tray: " + message;
    OutputDebugStringA((line + "\n").c_str());
    log::Print(line);
}

std::string lastError() { return win32::SystemErrorText(GetLastError()); }

// Messages of the tray's window. The shell reports mouse events on the
// entry with kNotifyMessage; the others carry the operations called from
// other threads onto the window's thread, so that the menu and the entry
// are only ever touched there (SendMessage is served even while the menu's
// own modal loop runs).
constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr UINT kSetTooltipMessage = WM_APP + 2; // lParam: const std::u16string*
constexpr UINT kAddItemMessage = WM_APP + 3;    // lParam: const std::wstring*, result: item index + 1 or 0
constexpr UINT kAddSeparatorMessage = WM_APP + 4;
constexpr UINT kNotifyUserMessage = WM_APP + 5; // lParam: const Notice*

constexpr UINT kEntryId = 1;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kFirstCommand = 100;
constexpr wchar_t kWindowClass[] = L"KorvexBridgeTray";
// The executable's icon group (cmd/legacy/resources/korvex-bridge.rc).
constexpr WORD kIconResource = 1;

struct MenuDeleter {
    void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using MenuHandle = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

struct IconDeleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// The entry's image: the image of the executable's own icon group in the
// small-icon size of the window's current DPI, so that a scaled taskbar
// shows a sharp icon instead of a stretched one. Without an image the entry
// is an empty square, which newer taskbars put among the hidden ones where
// nobody finds it. The DPI functions exist from Windows 10 1607 on; older
// systems get the system's size.
IconHandle loadEntryIcon(HINSTANCE instance, HWND window)
{
    int width = GetSystemMetrics(SM_CXSMICON), height = GetSystemMetrics(SM_CYSMICON);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using DpiForWindow = UINT(WINAPI*)(HWND);
    using MetricsForDpi = int(WINAPI*)(int, UINT);
    auto dpiFor = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void*>(user32 ? GetProcAddress(user32, "GetDpiForWindow") : nullptr));
    auto metricsFor = reinterpret_cast<MetricsForDpi>(
        reinterpret_cast<void*>(user32 ? GetProcAddress(user32, "GetSystemMetricsForDpi") : nullptr));
    if (dpiFor && metricsFor) {
        if (UINT dpi = dpiFor(window)) {
            width = metricsFor(SM_CXSMICON, dpi);
            height = metricsFor(SM_CYSMICON, dpi);
        }
    }
    return IconHandle(static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)));
}

// A notification on its way to the window's thread.
struct Notice {
    std::u16string Title, Text;
};

// The one entry of the tray's window, through Shell_NotifyIconW.
class ShellArea final : public NotificationArea {
public:
    // The entry's fixed part; the tooltip comes with each call.
    NOTIFYICONDATAW data{};

    bool Add(const std::u16string& tooltip) override
    {
        if (!call(NIM_ADD, tooltip))
            return false;
        // The keyboard's own messages (NIN_KEYSELECT, WM_CONTEXTMENU); the
        // mouse messages stay the whole lParam, as before.
        NOTIFYICONDATAW version = data;
        version.uVersion = NOTIFYICON_VERSION;
        Shell_NotifyIconW(NIM_SETVERSION, &version);
        return true;
    }
    bool Modify(const std::u16string& tooltip) override { return call(NIM_MODIFY, tooltip); }
    bool Delete() override { return Shell_NotifyIconW(NIM_DELETE, &data); }
    bool Notify(const std::u16string& title, const std::u16string& text) override
    {
        // Only the notification's fields change: the tooltip, icon and
        // callback stay as the entry has them.
        NOTIFYICONDATAW notice = data;
        notice.uFlags = NIF_INFO;
        notice.dwInfoFlags = NIIF_WARNING;
        // FitText leaves room for the terminating zeros.
        std::copy(title.begin(), title.end(), notice.szInfoTitle);
        notice.szInfoTitle[title.size()] = L'\0';
        std::copy(text.begin(), text.end(), notice.szInfo);
        notice.szInfo[text.size()] = L'\0';
        return Shell_NotifyIconW(NIM_MODIFY, &notice);
    }

private:
    bool call(DWORD what, const std::u16string& tooltip)
    {
        // FitTooltip leaves room for the terminating zero.
        std::copy(tooltip.begin(), tooltip.end(), data.szTip);
        data.szTip[tooltip.size()] = L'\0';
        return Shell_NotifyIconW(what, &data);
    }
};

class WindowsTray final : public Tray {
public:
    ~WindowsTray() override
    {
        // A message loop that failed leaves the window behind; take the entry
        // with it.
        if (HWND window = hwnd_.load())
            DestroyWindow(window);
    }

    void Run(std::function<void()> onReady, std::function<void()> onExit) override
    {
        exitCallback_ = std::move(onExit);
        registerRestart();
        // The menu is filled whether or not the entry could be added: an
        // entry that comes later, with the taskbar, must have it all.
        if (create())
            readyThread_ = std::jthread(std::move(onReady));

        // Without a window or menu this simply waits for ever, which is what
        // the "without menu" state asks for: the server goes on serving.
        MSG msg;
        for (;;) {
            BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == -1) {
                diag("message loop failed: " + lastError());
                return;
            }
            if (got == 0)
                break; // WM_QUIT, posted once the window is destroyed
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        runExitCallback();
    }

    void SetTooltip(std::string_view text) override
    {
        std::u16string tip = FitTooltip(text);
        HWND window = hwnd_.load();
        if (!window || !SendMessageW(window, kSetTooltipMessage, 0, reinterpret_cast<LPARAM>(&tip)))
            diag("set tooltip failed");
    }

    std::shared_ptr<base::ClickSignal> AddMenuItem(std::string_view title, std::string_view) override
    {
        // The Windows menu shows titles only; the item's tooltip is not used.
        std::wstring wide = win32::Wide(title);
        HWND window = hwnd_.load();
        LRESULT added = window ? SendMessageW(window, kAddItemMessage, 0, reinterpret_cast<LPARAM>(&wide)) : 0;
        if (added == 0) {
            diag("add menu item \"" + std::string(title) + "\" failed");
            return std::make_shared<base::ClickSignal>();
        }
        std::lock_guard lock(mu_);
        return items_.at(static_cast<std::size_t>(added - 1));
    }

    void AddSeparator() override
    {
        HWND window = hwnd_.load();
        if (!window || !SendMessageW(window, kAddSeparatorMessage, 0, 0))
            diag("add separator failed");
    }

    void Notify(std::string_view title, std::string_view text) override
    {
        Notice notice{FitText(title, kNoticeTitleCapacity), FitText(text, kNoticeTextCapacity)};
        HWND window = hwnd_.load();
        if (!window || !SendMessageW(window, kNotifyUserMessage, 0, reinterpret_cast<LPARAM>(&notice)))
            diag("notification \"" + std::string(title) + "\" waits for the entry");
    }

    void Quit() override
    {
        if (quitLatch_.exchange(true))
            return;
        HWND window = hwnd_.load();
        if (!window || !PostMessageW(window, WM_CLOSE, 0, 0))
            diag("quit failed: " + lastError());
    }

private:
    // An installer that must replace the running program (an upgrade) closes
    // it through the Restart Manager, which starts it again afterwards with
    // the same arguments when it registered. Not after a reboot: sign-in
    // starts the tray then.
    static void registerRestart()
    {
        std::wstring_view line = GetCommandLineW();
        // The arguments follow the program's name, quoted or not.
        std::size_t end = line.starts_with(L'"') ? line.find(L'"', 1) : line.find_first_of(L" \t");
        line.remove_prefix(end == std::wstring_view::npos ? line.size() : end + 1);
        while (!line.empty() && (line.front() == L' ' || line.front() == L'\t'))
            line.remove_prefix(1);
        std::wstring arguments(line);
        HRESULT hr = RegisterApplicationRestart(arguments.c_str(), RESTART_NO_REBOOT);
        if (FAILED(hr))
            diag("register for restart failed: " + win32::SystemErrorText(static_cast<std::uint32_t>(hr)));
    }

    bool create()
    {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowsTray::windowProc;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&wc)) {
            diag("register window class failed: " + lastError());
            return false;
        }
        // The registered message by which a new shell announces its taskbar.
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

        // A top-level window that is never shown, not a message-only one:
        // only top-level windows receive TaskbarCreated and WM_ENDSESSION.
        HWND window = CreateWindowExW(0, kWindowClass, L"Korvex Clinic Bridge", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
        if (!window) {
            diag("create window failed: " + lastError());
            return false;
        }
        hwnd_ = window;
        menu_.reset(CreatePopupMenu());
        if (!menu_) {
            diag("create menu failed: " + lastError());
            return false;
        }

        area_.data.cbSize = sizeof area_.data;
        area_.data.hWnd = window;
        area_.data.uID = kEntryId;
        area_.data.uFlags = NIF_MESSAGE | NIF_TIP;
        area_.data.uCallbackMessage = kNotifyMessage;
        loadIcon();
        // At sign-in the taskbar may not exist yet (TaskbarCreated brings the
        // entry once it does), or may be too busy to answer in time (no
        // TaskbarCreated follows): the timer tries again meanwhile.
        showEntry("add notification area entry failed; it is tried again, and added when the taskbar appears");
        return true;
    }

    // The icon at the window's current DPI, loaded afresh when a new taskbar
    // (also one whose scale changed) appears.
    void loadIcon()
    {
        IconHandle icon = loadEntryIcon(GetModuleHandleW(nullptr), hwnd_.load());
        if (!icon) {
            diag("load icon failed: " + lastError());
            return;
        }
        area_.data.uFlags |= NIF_ICON;
        area_.data.hIcon = icon.get();
        icon_ = std::move(icon); // the shell holds a copy of the last one
    }

    void showEntry(const char* failure)
    {
        if (entry_.Show()) {
            KillTimer(hwnd_.load(), kRetryTimer);
            return;
        }
        diag(failure);
        SetTimer(hwnd_.load(), kRetryTimer,
                 static_cast<UINT>(std::chrono::milliseconds(TrayEntry::kRetryEvery).count()), nullptr);
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self)
            return DefWindowProcW(hwnd, message, wParam, lParam);
        return self->handle(hwnd, message, wParam, lParam);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        switch (message) {
        case kNotifyMessage:
            // Without NIM_SETVERSION the mouse message is the whole lParam;
            // the shell's own keyboard messages (Enter or Space on the entry,
            // the context-menu key) come the same way.
            // With NOTIFYICON_VERSION a right click brings WM_RBUTTONUP and
            // then WM_CONTEXTMENU, the menu key WM_CONTEXTMENU alone.
            if (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP) {
                contextMenuFollows_ = lParam == WM_RBUTTONUP;
                showMenu(window, MenuAt::Pointer);
            } else if (lParam == NIN_KEYSELECT || (lParam == WM_CONTEXTMENU && !contextMenuFollows_)) {
                showMenu(window, MenuAt::Entry);
            } else if (lParam == WM_CONTEXTMENU) {
                contextMenuFollows_ = false;
            }
            return 0;
        case WM_TIMER:
            if (wParam == kRetryTimer && !entry_.Retry()) {
                KillTimer(window, kRetryTimer);
                if (!entry_.Shown())
                    diag("notification area entry still not added; it is added when the taskbar appears");
            }
            return 0;
        case WM_COMMAND:
            if (HIWORD(wParam) == 0)
                click(LOWORD(wParam));
            return 0;
        case kSetTooltipMessage: return entry_.SetTooltip(*reinterpret_cast<const std::u16string*>(lParam));
        case kAddItemMessage: {
            std::lock_guard lock(mu_);
            auto id = static_cast<UINT_PTR>(kFirstCommand + items_.size());
            if (!AppendMenuW(menu_.get(), MF_STRING, id, reinterpret_cast<const std::wstring*>(lParam)->c_str()))
                return 0;
            items_.push_back(std::make_shared<base::ClickSignal>());
            return static_cast<LRESULT>(items_.size());
        }
        case kNotifyUserMessage: {
            const auto& notice = *reinterpret_cast<const Notice*>(lParam);
            return entry_.Notify(notice.Title, notice.Text);
        }
        case kAddSeparatorMessage: return AppendMenuW(menu_.get(), MF_SEPARATOR, 0, nullptr);
        case WM_ENDSESSION:
            // The logon is ending (logoff or shutdown): no WM_DESTROY follows
            // before the process is ended, so the entry goes and the exit
            // callback runs here.
            if (wParam) {
                removeEntry();
                runExitCallback();
            }
            return 0;
        case WM_DESTROY:
            removeEntry();
            hwnd_ = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            if (message == taskbarCreated_ && taskbarCreated_ != 0) {
                // A taskbar appeared: the first one after a late start, or a
                // restarted shell's, which knows no entries, or one whose
                // scale changed (a new icon size).
                loadIcon();
                showEntry("add notification area entry again failed; it is tried again");
                return 0;
            }
            return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    enum class MenuAt { Pointer, Entry };

    // Chosen with the keyboard, the menu opens at the entry, whose rectangle
    // the shell tells (from Windows 7 on), instead of wherever the pointer
    // happens to rest.
    void showMenu(HWND window, MenuAt where)
    {
        POINT at{};
        NOTIFYICONIDENTIFIER id{};
        id.cbSize = sizeof id;
        id.hWnd = window;
        id.uID = kEntryId;
        RECT entry{};
        if (where == MenuAt::Entry && SUCCEEDED(Shell_NotifyIconGetRect(&id, &entry))) {
            at = {entry.left, entry.top};
        } else if (!GetCursorPos(&at)) {
            diag("get pointer position failed: " + lastError());
            return;
        }
        // Without the foreground, the menu would not close when the user
        // clicks elsewhere.
        SetForegroundWindow(window);
        if (!TrackPopupMenu(menu_.get(), TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window,
                            nullptr))
            diag("open menu failed: " + lastError());
        // The task switch that makes the menu close the next time it is
        // opened and dismissed (a long-standing shell quirk).
        PostMessageW(window, WM_NULL, 0, 0);
    }

    void click(UINT id)
    {
        std::shared_ptr<base::ClickSignal> item;
        {
            std::lock_guard lock(mu_);
            if (id < kFirstCommand || id - kFirstCommand >= items_.size())
                return;
            item = items_[id - kFirstCommand];
        }
        item->Notify(); // lost when nobody is waiting
    }

    void removeEntry()
    {
        if (!entry_.Remove())
            diag("remove notification area entry failed");
    }

    void runExitCallback()
    {
        if (exitCallback_)
            std::exchange(exitCallback_, nullptr)();
    }

    // Read by every thread; cleared on the window's thread when the window
    // is destroyed.
    std::atomic<HWND> hwnd_{nullptr};
    // Touched only on the window's thread, once Run has begun.
    MenuHandle menu_;
    IconHandle icon_; // the shell copies it at each call; kept for the next
    ShellArea area_;
    TrayEntry entry_{area_};
    UINT taskbarCreated_ = 0;
    bool contextMenuFollows_ = false; // the menu of a right click is open or was
    std::function<void()> exitCallback_;

    std::mutex mu_;
    std::vector<std::shared_ptr<base::ClickSignal>> items_; // guarded by mu_
    std::atomic<bool> quitLatch_{false};
    std::jthread readyThread_; // last: joined before the rest goes
};

} // namespace

std::unique_ptr<Tray> NewTray() { return std::make_unique<WindowsTray>(); }

} // namespace korvex::platform
