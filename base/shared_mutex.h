#pragma once

#include <cstddef>
#include <shared_mutex>

namespace korvex::base {

// A reader-writer lock with std::shared_mutex's interface, so that
// std::unique_lock and std::shared_lock take it. On Windows it is the
// system's slim reader-writer lock: the mingw build's std::shared_mutex rests
// on winpthreads' read-write lock, which lets a writer in beside readers
// (shared_mutex_test shows it under Wine). Elsewhere it is std::shared_mutex.
// Not recursive, either way.
class SharedMutex {
public:
    SharedMutex();
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    // The system's lock in place, as the implementation for this system
    // makes it (an SRWLOCK is one pointer).
    alignas(std::shared_mutex) std::byte state_[sizeof(std::shared_mutex)];
};

} // namespace korvex::base
