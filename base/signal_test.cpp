#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace korvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ClickSignal, OneWaitCoversSeveralSignals)
{
    ClickSignal a, b;
    ClickSignal* const both[] = {&a, &b};
    EXPECT_FALSE(b.Notify()); // nobody waiting: lost

    std::optional<std::size_t> got;
    std::jthread waiter([&] { got = WaitAny(both); });
    for (auto end = std::chrono::steady_clock::now() + 5s; !b.Notify();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    EXPECT_EQ(got, 1u);
    EXPECT_FALSE(a.Notify()); // the waiter is gone from both

    std::jthread stopped([&](std::stop_token stop) { got = WaitAny(both, stop); });
    stopped.request_stop();
    stopped.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(SleepUnlessStopped, ALoopOfTicksEndsOnTheStop)
{
    std::atomic<int> ticks = 0;
    std::jthread ticker([&](std::stop_token stop) {
        while (SleepUnlessStopped(stop, 1ms))
            ++ticks;
    });
    for (auto end = std::chrono::steady_clock::now() + 5s; ticks < 2;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(1ms);
    }
    ticker.request_stop();
    ticker.join(); // hangs when a stopped sleep reads as a whole one

    std::stop_source source;
    source.request_stop();
    EXPECT_FALSE(SleepUnlessStopped(source.get_token(), 1h));
    EXPECT_TRUE(SleepUnlessStopped(std::stop_token{}, 1ms));
}

} // namespace
} // namespace korvex::base
