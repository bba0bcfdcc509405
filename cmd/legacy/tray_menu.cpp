#include "cmd/legacy/tray_menu.h"

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/launcher.h"

namespace korvex::legacy {

namespace {

// One click at a time: a click that arrives while a launch is being started
// finds nobody waiting and is lost.
void clickLoop(std::stop_token stop, platform::Tray& tray, std::int32_t port, std::shared_ptr<base::ClickSignal> open,
               std::shared_ptr<base::ClickSignal> quit, const std::function<void(const std::string&)>& launch)
{
    base::ClickSignal* const items[] = {open.get(), quit.get()};
    while (auto clicked = base::WaitAny(items, stop)) {
        if (*clicked == 1) {
            tray.Quit();
            return;
        }
        launch(StatusPageAddress(port));
    }
}

// The click loop's thread. onReady starts it on the tray's thread, RunTray
// stops it when the tray's run is over; shared by the two, since onReady may
// in principle still be running then. Once closed, no loop starts any more.
class ClickLoopThread {
public:
    template <typename... Args>
    void Start(Args&&... args)
    {
        std::lock_guard lock(mu_);
        if (!closed_)
            thread_ = std::jthread(std::forward<Args>(args)...);
    }
    // Asks the loop to stop and waits for it, outside the lock.
    void Close()
    {
        std::jthread last;
        std::lock_guard lock(mu_);
        closed_ = true;
        last = std::move(thread_);
    }

private:
    std::mutex mu_;
    bool closed_ = false;
    std::jthread thread_; // guarded by mu_
};

} // namespace

void OpenInBrowser(const std::string& address) { platform::OpenWithDefaultHandler(address); }

std::string StatusPageAddress(std::int32_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/status"; }

void RunTray(platform::Tray& tray, std::int32_t port, std::optional<TrayNotice> notice, TrayActions actions)
{
    auto loop = std::make_shared<ClickLoopThread>();
    auto onReady = [&tray, port, loop, launch = actions.OpenBrowser, notice = std::move(notice)] {
        tray.SetTooltip("Korvex Clinic Bridge (Legacy)");
        auto open = tray.AddMenuItem("Open Status Page", "View connected devices and status");
        tray.AddSeparator();
        auto quit = tray.AddMenuItem("Quit", "Exit Korvex Bridge");
        if (notice)
            tray.Notify(notice->Title, notice->Text);
        loop->Start(clickLoop, std::ref(tray), port, std::move(open), std::move(quit), launch);
    };
    tray.Run(onReady, actions.Exit);
    loop->Close();
}

} // namespace korvex::legacy
