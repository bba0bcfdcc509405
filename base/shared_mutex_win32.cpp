#include <new>

#include <windows.h>

#include "base/shared_mutex.h"

namespace korvex::base {

namespace {

static_assert(sizeof(SRWLOCK) <= sizeof(std::shared_mutex) && alignof(SRWLOCK) <= alignof(std::shared_mutex));

SRWLOCK* of(std::byte* state) { return std::launder(reinterpret_cast<SRWLOCK*>(state)); }

} // namespace

// SRWLOCK_INIT; a slim lock holds nothing to release.
SharedMutex::SharedMutex() { new (state_) SRWLOCK SRWLOCK_INIT; }
SharedMutex::~SharedMutex() = default;
void SharedMutex::lock() { AcquireSRWLockExclusive(of(state_)); }
bool SharedMutex::try_lock() { return TryAcquireSRWLockExclusive(of(state_)) != 0; }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(of(state_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(of(state_)); }
bool SharedMutex::try_lock_shared() { return TryAcquireSRWLockShared(of(state_)) != 0; }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(of(state_)); }

} // namespace korvex::base
