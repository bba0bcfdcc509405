#pragma once

namespace korvex::platform {

// Gives the memory that the C allocator holds free back to the system: what
// threads that have left kept in their own arenas, and free blocks at the
// top of the heap. Best effort; it takes a few milliseconds on a large heap,
// so it is for moments after a burst, not for every request.
void ReleaseFreeMemory();

// Large blocks (request bodies of a print job's size) go back to the system
// as soon as they are freed, rather than staying in the allocator's free
// lists after a burst of large requests. Called once, at start.
void ReturnLargeBlocksWhenFreed();

// Threads share two of the allocator's arenas instead of taking one each:
// glibc reserves 64 MiB of address space for every arena, and gives each
// new thread that allocates one of its own, up to eight per core, so each
// I/O thread that the pool adds under load would cost 64 MiB of address
// space. Called once, at start.
void ShareAllocatorArenas();

} // namespace korvex::platform
