#pragma once

namespace korvex::platform {

// Gives the memory that the C allocator holds free back to the system: what
// threads that have left kept in their own arenas, and free blocks at the
// top of the heap. Best effort; it takes a few milliseconds on a large heap,
// so it is for moments after a burst, not for every request.
void ReleaseFreeMemory();

} // namespace korvex::platform
