// What the C allocator gives back to the system, told by its own figures.
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define KORVEX_GLIBC_MALLOC 1
#endif

namespace korvex::platform {
namespace {

#if defined(KORVEX_GLIBC_MALLOC)

constexpr std::size_t kMiB = 1024 * 1024;

// The process's size and resident pages, from the kernel.
struct Pages {
    std::size_t Size = 0, Resident = 0;
};
Pages ProcessPages()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2)
            size = resident = 0;
        std::fclose(f);
    }
    return {size * 4096, resident * 4096};
}
std::size_t ResidentBytes() { return ProcessPages().Resident; }

TEST(Memory, ThreadsThatAllocateShareTwoArenas)
{
    ShareAllocatorArenas();
    // Each of the threads allocates while all are alive; left to itself,
    // glibc gives each its own arena of 64 MiB address space.
    constexpr int kThreads = 8;
    const std::size_t before = ProcessPages().Size;
    std::latch allocated(kThreads + 1), done(1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            void* p = std::malloc(256);
            static_cast<volatile char*>(p)[0] = 1;
            allocated.count_down();
            done.wait();
            std::free(p);
        });
    allocated.arrive_and_wait();
    const std::size_t during = ProcessPages().Size;
    done.count_down();
    threads.clear();
    // Their stacks (8 MiB each by default) and at most one new arena.
    EXPECT_LT(during - before, kThreads * 8 * kMiB + 128 * kMiB)
        << "address space +" << (during - before) / kMiB << " MiB for " << kThreads << " threads";
}

TEST(Memory, LargeBlocksStayMappedOnTheirOwnAfterALargerOneWasFreed)
{
    ReturnLargeBlocksWhenFreed();
    // Left to itself, glibc raises its threshold to the size of the first
    // mapped block that is freed, and a smaller large block then comes from
    // the heap, where it stays after it is freed.
    void* first = std::malloc(4 * kMiB);
    static_cast<volatile char*>(first)[0] = 1; // kept by the compiler
    std::free(first);
    std::size_t mapped = mallinfo2().hblkhd;
    std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(std::malloc(512 * 1024)), &std::free);
    ASSERT_TRUE(block);
    EXPECT_GE(mallinfo2().hblkhd, mapped + 512 * 1024);
}

TEST(Memory, FreeBlocksOfAThreadThatLeftGoBack)
{
    // A thread's own arena, holey: every block but one in 64 freed, so that
    // no free from the top can shrink it.
    std::vector<void*> kept;
    std::thread([&] {
        std::vector<void*> blocks(32 * 1024);
        for (auto& b : blocks) {
            b = std::malloc(1024);
            static_cast<char*>(b)[0] = 1;
        }
        for (std::size_t i = 0; i < blocks.size(); ++i)
            (i % 64 == 0 ? kept.push_back(blocks[i]) : std::free(blocks[i]));
    }).join();
    std::size_t before = ResidentBytes();
    ReleaseFreeMemory();
    std::size_t after = ResidentBytes();
    EXPECT_LT(after + 16 * kMiB, before) << "resident " << before / 1024 << " KiB, then " << after / 1024 << " KiB";
    for (void* b : kept)
        std::free(b);
}

#endif

} // namespace
} // namespace korvex::platform
