#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/shared_mutex.h"

namespace korvex::base {
namespace {

// Threads that meet a fresh lock at once, two writing and two reading, many
// times over: a writer must be alone, and a reader beside readers only.
// Under Wine the mingw build's std::shared_mutex failed this in every round
// (about 18 of a round's 40 holds overlapped); the registry's test of
// consistent listings saw it now and then.
template <typename Lock>
int overlaps(int rounds)
{
    int overlaps = 0;
    for (int round = 0; round < rounds; ++round) {
        auto lock = std::make_unique<Lock>();
        std::atomic<int> writers{0}, readers{0}, bad{0}, ready{0};
        std::atomic<bool> go{false};
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&, writer = t % 2 == 0] {
                    ++ready;
                    while (!go)
                        std::this_thread::yield();
                    for (int i = 0; i < 10; ++i) {
                        if (writer) {
                            std::unique_lock hold(*lock);
                            if (++writers != 1 || readers != 0)
                                ++bad;
                            std::this_thread::yield();
                            --writers;
                        } else {
                            std::shared_lock hold(*lock);
                            ++readers;
                            if (writers != 0)
                                ++bad;
                            std::this_thread::yield();
                            --readers;
                        }
                    }
                });
            while (ready != 4)
                std::this_thread::yield();
            go = true;
        }
        overlaps += bad;
    }
    return overlaps;
}

TEST(SharedMutex, AWriterIsAlone) { EXPECT_EQ(overlaps<SharedMutex>(50), 0); }

TEST(SharedMutex, TryLocksSayWhetherTheyGotIt)
{
    SharedMutex m;
    ASSERT_TRUE(m.try_lock_shared());
    ASSERT_TRUE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock());
    m.unlock_shared();
    m.unlock_shared();
    ASSERT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock_shared());
    m.unlock();
    std::shared_lock reading(m);
    EXPECT_TRUE(reading.owns_lock());
}

} // namespace
} // namespace korvex::base
