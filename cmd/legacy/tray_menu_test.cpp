#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/legacy/tray_menu.h"
#include "platform/testing/fake_notification_area.h"
#include "platform/tray_entry.h"

namespace korvex::legacy {
namespace {

using namespace std::chrono_literals;
using base::ClickSignal;
using platform::testing::Answer;
using platform::testing::FakeArea;

// Waits for pred under lock, at most a few seconds.
template <typename Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Pred pred)
{
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, pred);
}

// A tray that records what the program asks of it. Run calls onReady on a
// thread of its own, like the real trays, then stays up until Quit (or
// until told to fail), and calls onExit on the calling thread. Its entry
// goes through the trays' shared entry state to a fake shell, which may
// have no taskbar yet (TaskbarAppears brings one).
class FakeTray final : public platform::Tray {
public:
    void Run(std::function<void()> onReady, std::function<void()> onExit) override
    {
        runThread = std::this_thread::get_id();
        {
            std::lock_guard lock(mu);
            entry.Show();
        }
        std::jthread ready([&] {
            onReady();
            std::lock_guard lock(mu);
            readyDone = true;
            cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return quits > 0 || loopFails; });
        if (loopFails)
            return;
        entry.Remove();
        lock.unlock();
        onExit();
    }
    void SetTooltip(std::string_view text) override
    {
        record("tooltip " + std::string(text));
        std::lock_guard lock(mu);
        entry.SetTooltip(platform::FitTooltip(text));
    }
    std::shared_ptr<ClickSignal> AddMenuItem(std::string_view title, std::string_view tooltip) override
    {
        record("item " + std::string(title) + " / " + std::string(tooltip));
        std::lock_guard lock(mu);
        return items.emplace_back(std::make_shared<ClickSignal>());
    }
    void AddSeparator() override { record("separator"); }
    void Notify(std::string_view title, std::string_view text) override
    {
        record("notify " + std::string(title) + " / " + std::string(text));
        std::lock_guard lock(mu);
        entry.Notify(platform::FitText(title, platform::kNoticeTitleCapacity),
                     platform::FitText(text, platform::kNoticeTextCapacity));
    }
    void Quit() override
    {
        std::lock_guard lock(mu);
        ++quits;
        cv.notify_all();
    }

    bool WaitReady()
    {
        return waitFor(mu, cv, [&] { return readyDone; });
    }
    void TaskbarAppears()
    {
        std::lock_guard lock(mu);
        entry.Show();
    }
    // One tick of the tray's retry timer; whether it goes on.
    bool RetryTimerFires()
    {
        std::lock_guard lock(mu);
        return entry.Retry();
    }
    void FailLoop()
    {
        std::lock_guard lock(mu);
        loopFails = true;
        cv.notify_all();
    }
    // A click from the user that the loop takes: retried until the loop is
    // waiting (a click that finds nobody waiting is lost, so a real user
    // would click again).
    bool Click(std::size_t item)
    {
        std::shared_ptr<ClickSignal> signal;
        {
            std::lock_guard lock(mu);
            signal = items.at(item);
        }
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            if (signal->Notify())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::shared_ptr<ClickSignal> Item(std::size_t item)
    {
        std::lock_guard lock(mu);
        return items.at(item);
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;                  // guarded by mu
    std::vector<std::shared_ptr<ClickSignal>> items; // guarded by mu
    int quits = 0;                                   // guarded by mu
    bool readyDone = false;                          // guarded by mu
    bool loopFails = false;                          // guarded by mu
    FakeArea area;                                   // guarded by mu
    platform::TrayEntry entry{area};                 // guarded by mu
    std::thread::id runThread;

private:
    void record(std::string call)
    {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
    }
};

constexpr std::size_t kOpen = 0, kQuit = 1;

// The world as the tray menu sees it: the launches it made and the exit.
// A launch may be held open to show what happens to clicks meanwhile.
struct World {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> launches; // guarded by mu
    bool holdLaunches = false;         // guarded by mu
    int exits = 0;                     // guarded by mu
    std::thread::id exitThread;

    TrayActions Actions()
    {
        return {[this](const std::string& address) {
                    std::unique_lock lock(mu);
                    launches.push_back(address);
                    cv.notify_all();
                    cv.wait_for(lock, 5s, [&] { return !holdLaunches; });
                },
                [this] {
                    std::lock_guard lock(mu);
                    ++exits;
                    exitThread = std::this_thread::get_id();
                }};
    }
    bool WaitLaunches(std::size_t n)
    {
        return waitFor(mu, cv, [&] { return launches.size() >= n; });
    }
    void Hold(bool hold)
    {
        std::lock_guard lock(mu);
        holdLaunches = hold;
        cv.notify_all();
    }
};

// RunTray on a thread of the test's, as the process's first thread would.
struct Running {
    FakeTray tray;
    World world;
    std::jthread main;

    // noTaskbar: the first add fails, with nothing shown.
    explicit Running(std::int32_t port, bool noTaskbar = false, std::optional<TrayNotice> notice = {})
    {
        if (noTaskbar)
            tray.area.script = {Answer::Fails, Answer::Fails};
        main = std::jthread([this, port, notice] { RunTray(tray, port, notice, world.Actions()); });
        EXPECT_TRUE(tray.WaitReady());
    }
    void Quit()
    {
        ASSERT_TRUE(tray.Click(kQuit));
        main.join();
    }
};

TEST(TrayMenu, FillsTheMenuInOrder)
{
    Running run(8765);
    {
        std::lock_guard lock(run.tray.mu);
        EXPECT_EQ(run.tray.calls, (std::vector<std::string>{
                                      "tooltip Korvex Clinic Bridge (Legacy)",
                                      "item Open Status Page / View connected devices and status",
                                      "separator",
                                      "item Quit / Exit Korvex Bridge",
                                  }));
    }
    run.Quit();
}

TEST(TrayMenu, EachClickOnOpenLaunchesTheStatusPageOfThePort)
{
    const std::pair<std::int32_t, const char*> cases[] = {
        {8765, "http://127.0.0.1:8765/status"},
        {9000, "http://127.0.0.1:9000/status"},
        {-1, "http://127.0.0.1:-1/status"}, // the parser leaves the range to the listener
    };
    for (const auto& [port, address] : cases) {
        SCOPED_TRACE(port);
        Running run(port);
        for (std::size_t n = 1; n <= 3; ++n) {
            ASSERT_TRUE(run.tray.Click(kOpen));
            ASSERT_TRUE(run.world.WaitLaunches(n));
        }
        run.Quit();
        std::lock_guard lock(run.world.mu);
        EXPECT_EQ(run.world.launches, std::vector<std::string>(3, address));
    }
}

TEST(TrayMenu, ClicksDuringALaunchAreLost)
{
    Running run(8765);
    run.world.Hold(true);
    ASSERT_TRUE(run.tray.Click(kOpen));
    ASSERT_TRUE(run.world.WaitLaunches(1));
    // The loop is inside the launch: nobody waits, on either item.
    EXPECT_FALSE(run.tray.Item(kOpen)->Notify());
    EXPECT_FALSE(run.tray.Item(kQuit)->Notify());
    run.world.Hold(false);

    ASSERT_TRUE(run.tray.Click(kOpen));
    ASSERT_TRUE(run.world.WaitLaunches(2));
    run.Quit();
    std::lock_guard lock(run.world.mu);
    EXPECT_EQ(run.world.launches.size(), 2u);
    EXPECT_EQ(run.tray.quits, 1);
}

TEST(TrayMenu, QuitEndsTheLoopAndExitsOnTheTraysThread)
{
    Running run(8765);
    run.Quit();
    // Nobody waits any more: later clicks go nowhere.
    EXPECT_FALSE(run.tray.Item(kOpen)->Notify());
    EXPECT_FALSE(run.tray.Item(kQuit)->Notify());
    std::lock_guard lock(run.world.mu);
    EXPECT_EQ(run.tray.quits, 1);
    EXPECT_EQ(run.world.exits, 1);
    EXPECT_EQ(run.world.exitThread, run.tray.runThread);
    EXPECT_TRUE(run.world.launches.empty());
}

TEST(TrayMenu, AFailedMessageLoopReturnsWithoutExit)
{
    Running run(8765);
    run.tray.FailLoop();
    run.main.join(); // the click loop is stopped, not left waiting
    std::lock_guard lock(run.world.mu);
    EXPECT_EQ(run.world.exits, 0);
    EXPECT_EQ(run.tray.quits, 0);
}

TEST(TrayMenu, ComesUpWholeWhenTheTaskbarAppearsLate)
{
    Running run(8765, true);
    {
        std::lock_guard lock(run.tray.mu);
        EXPECT_FALSE(run.tray.entry.Shown());
        EXPECT_EQ(run.tray.calls.size(), 4u); // the tooltip and the whole menu all the same
    }
    run.tray.TaskbarAppears();
    {
        std::lock_guard lock(run.tray.mu);
        EXPECT_TRUE(run.tray.entry.Shown());
        EXPECT_EQ(run.tray.area.calls,
                  (std::vector<std::string>{"add ", "modify ", "add Korvex Clinic Bridge (Legacy)"}));
    }
    ASSERT_TRUE(run.tray.Click(kOpen));
    ASSERT_TRUE(run.world.WaitLaunches(1));
    run.Quit();
    std::lock_guard lock(run.world.mu);
    EXPECT_EQ(run.world.launches, std::vector<std::string>{"http://127.0.0.1:8765/status"});
    EXPECT_EQ(run.world.exits, 1);
    EXPECT_EQ(run.tray.area.calls.back(), "delete");
    EXPECT_FALSE(run.tray.area.present);
}

// A busy shell times the first adds out with its taskbar already there: no
// TaskbarCreated comes, and the retry timer brings the entry, whole.
TEST(TrayMenu, ComesUpWholeOnTheRetryTimerWithoutANewTaskbar)
{
    Running run(8765, true);
    {
        std::lock_guard lock(run.tray.mu);
        run.tray.area.script = {Answer::Fails, Answer::Fails}; // the first tick fails too
    }
    EXPECT_TRUE(run.tray.RetryTimerFires());
    EXPECT_FALSE(run.tray.RetryTimerFires()); // shown: the timer stops
    {
        std::lock_guard lock(run.tray.mu);
        EXPECT_TRUE(run.tray.entry.Shown());
        EXPECT_EQ(run.tray.area.calls.back(), "add Korvex Clinic Bridge (Legacy)");
    }
    ASSERT_TRUE(run.tray.Click(kOpen));
    ASSERT_TRUE(run.world.WaitLaunches(1));
    run.Quit();
    EXPECT_FALSE(run.tray.area.present);
}

// A notice about the server (its port is taken) comes from the entry once
// the menu is there, and waits for a taskbar that is late.
TEST(TrayMenu, ShowsTheNoticeFromTheEntry)
{
    const TrayNotice notice{"Not serving", "Port 8765 is in use"};
    for (bool noTaskbar : {false, true}) {
        SCOPED_TRACE(noTaskbar);
        Running run(8765, noTaskbar, notice);
        {
            std::lock_guard lock(run.tray.mu);
            EXPECT_EQ(run.tray.calls.back(), "notify Not serving / Port 8765 is in use");
        }
        if (noTaskbar)
            run.tray.TaskbarAppears();
        {
            std::lock_guard lock(run.tray.mu);
            EXPECT_EQ(run.tray.area.calls.back(), "notify Not serving / Port 8765 is in use");
        }
        run.Quit();
    }
    Running quiet(8765);
    {
        std::lock_guard lock(quiet.tray.mu);
        EXPECT_EQ(quiet.tray.calls.size(), 4u); // no notice without a reason
    }
    quiet.Quit();
}

} // namespace
} // namespace korvex::legacy
