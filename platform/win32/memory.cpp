#include "platform/memory.h"

#include <malloc.h>

namespace korvex::platform {

void ReleaseFreeMemory()
{
    // The mingw build allocates through msvcrt, whose heap keeps freed
    // blocks committed; _heapmin decommits the free ones.
    (void)_heapmin();
}

} // namespace korvex::platform
