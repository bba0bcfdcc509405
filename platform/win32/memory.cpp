#include "platform/memory.h"

#include <malloc.h>

namespace korvex::platform {

void ReleaseFreeMemory()
{
    // The mingw build allocates through msvcrt, whose heap keeps freed
    // blocks committed; _heapmin decommits the free ones.
    (void)_heapmin();
}

// The process heap gives blocks of 512 KiB or more their own allocation,
// released when they are freed: nothing to set.
void ReturnLargeBlocksWhenFreed() { }

// msvcrt allocates from one process heap for every thread: nothing to set.
void ShareAllocatorArenas() { }

} // namespace korvex::platform
