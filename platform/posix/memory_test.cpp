// What the C allocator gives back to the system, told by its own figures.
#include <cstdlib>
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

// Resident pages of the process, from the kernel.
std::size_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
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
