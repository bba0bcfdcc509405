#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace korvex::base {
namespace {

TEST(Context, CopiesShareCancellation)
{
    EXPECT_FALSE(Context::Background().Done());

    Context ctx = Context::WithCancel();
    Context copy = ctx;
    EXPECT_FALSE(copy.Done());
    ctx.Cancel();
    EXPECT_TRUE(copy.Done());
}

TEST(Context, RenewNeverReachesACopyStillHeld)
{
    Context ctx = Context::WithCancel();
    ctx.Cancel();
    ctx.Renew(); // no copy left: the state is reused
    EXPECT_FALSE(ctx.Done());

    Context copy = ctx;
    ctx.Cancel();
    ctx.Renew();
    EXPECT_FALSE(ctx.Done());
    EXPECT_TRUE(copy.Done()) << "the copy's request ended cancelled and stays so";
    ctx.Cancel();
    copy = Context::WithCancel();
    EXPECT_FALSE(copy.Done());

    Context background;
    background.Renew();
    background.Cancel();
    EXPECT_TRUE(background.Done());
}

TEST(Context, OneTimeForARequestAndItsCopies)
{
    using namespace std::chrono;
    auto before = system_clock::now();
    Context ctx = Context::WithCancel();
    auto began = ctx.Now();
    EXPECT_GE(began, before);
    EXPECT_LE(began, system_clock::now());

    Context copy = ctx;
    std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(ctx.Now(), began) << "the time is read once, not at each call";
    EXPECT_EQ(copy.Now(), began);

    // A renewed context is a new request: whether its state is reused or
    // replaced, it reads the clock again, and a copy still held keeps its own.
    ctx.Renew();
    EXPECT_GT(ctx.Now(), began);
    EXPECT_EQ(copy.Now(), began);
    copy = Context();
    ctx.Renew();
    auto renewed = ctx.Now();
    std::this_thread::sleep_for(milliseconds(2));
    ctx.Renew();
    EXPECT_GT(ctx.Now(), renewed);

    auto first = Context::Background().Now();
    std::this_thread::sleep_for(milliseconds(2));
    EXPECT_GT(Context::Background().Now(), first) << "the background context reads the clock";
}

} // namespace
} // namespace korvex::base
