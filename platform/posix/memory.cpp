#include "platform/memory.h"

// Any C library header defines __GLIBC__ on glibc; the test below needs it
// defined.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvex::platform {

void ReleaseFreeMemory()
{
#if defined(__GLIBC__)
    // glibc keeps an arena per thread that allocated; a thread that leaves
    // leaves its arena's free pages resident. The trim returns the free
    // pages of every arena, not only the top of the main heap.
    (void)malloc_trim(0);
#endif
}

void ReturnLargeBlocksWhenFreed()
{
#if defined(__GLIBC__)
    // glibc maps a block of 128 KiB or more on its own and unmaps it when it
    // is freed, but after the first such free it raises that threshold (up
    // to 32 MiB), and later large blocks come from the heap and stay there.
    // A fixed threshold keeps the first behaviour.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ShareAllocatorArenas()
{
#if defined(__GLIBC__)
    (void)mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace korvex::platform
