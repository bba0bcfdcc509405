#include "cmd/legacy/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex::legacy {
namespace {

using namespace std::chrono_literals;
using platform::ClickSignal;

// Waits for pred under lock, at most a few seconds.
template<typename Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Pred pred)
{
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, pred);
}

// A tray that records what the program asks of it. Run calls onReady on a
// thread of its own, like the real trays, then stays up until Quit (or
// until told to fail), and calls onExit on the calling thread.
class FakeTray final : public platform::Tray {
public:
    void Run(std::function<void()> onReady, std::function<void()> onExit) override
    {
        runThread = std::this_thread::get_id();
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
        lock.unlock();
        onExit();
    }
    void SetTooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
    std::shared_ptr<ClickSignal> AddMenuItem(std::string_view title, std::string_view tooltip) override
    {
        record("item " + std::string(title) + " / " + std::string(tooltip));
        std::lock_guard lock(mu);
        return items.emplace_back(std::make_shared<ClickSignal>());
    }
    void AddSeparator() override { record("separator"); }
    void Quit() override
    {
        std::lock_guard lock(mu);
        ++quits;
        cv.notify_all();
    }

    bool WaitReady() { return waitFor(mu, cv, [&] { return readyDone; }); }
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
    std::vector<std::string> calls;                   // guarded by mu
    std::vector<std::shared_ptr<ClickSignal>> items; // guarded by mu
    int quits = 0;                                    // guarded by mu
    bool readyDone = false;                           // guarded by mu
    bool loopFails = false;                           // guarded by mu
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
    bool WaitLaunches(std::size_t n) { return waitFor(mu, cv, [&] { return launches.size() >= n; }); }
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

    explicit Running(std::int32_t port)
    {
        main = std::jthread([this, port] { RunTray(tray, port, world.Actions()); });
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

TEST(ClickSignal, OneWaitCoversSeveralSignals)
{
    ClickSignal a, b;
    ClickSignal* const both[] = {&a, &b};
    EXPECT_FALSE(b.Notify()); // nobody waiting: lost

    std::optional<std::size_t> got;
    std::jthread waiter([&] { got = platform::WaitAny(both); });
    for (auto end = std::chrono::steady_clock::now() + 5s; !b.Notify();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    EXPECT_EQ(got, 1u);
    EXPECT_FALSE(a.Notify()); // the waiter is gone from both

    std::jthread stopped([&](std::stop_token stop) { got = platform::WaitAny(both, stop); });
    stopped.request_stop();
    stopped.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(FitTooltip, CutsToTheEntrysCapacity)
{
    const std::string a127(127, 'a');
    struct Case {
        std::string in;
        std::u16string want;
    };
    const Case cases[] = {
        {"Korvex Clinic Bridge (Legacy)", u"Korvex Clinic Bridge (Legacy)"},
        {"", u""},
        {a127, std::u16string(127, u'a')},
        {a127 + "bcd", std::u16string(127, u'a')},
        {"Zahanati \xC3\xA9 \xE2\x82\xAC", u"Zahanati \u00E9 \u20AC"},
        // A pair that would straddle the cut goes whole; one that fits stays.
        {std::string(126, 'a') + "\xF0\x9F\x8F\xA5", std::u16string(126, u'a')},
        {std::string(125, 'a') + "\xF0\x9F\x8F\xA5", std::u16string(125, u'a') + u"\U0001F3E5"},
        // Invalid UTF-8: a stray continuation, an overlong slash, a surrogate, a cut sequence.
        {"a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xE2\x82", u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::FitTooltip(c.in), c.want);
    }
}

} // namespace
} // namespace korvex::legacy
