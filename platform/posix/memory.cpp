#include "platform/memory.h"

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

} // namespace korvex::platform
