#include <new>

#include "base/shared_mutex.h"

namespace korvex::base {

namespace {

std::shared_mutex& of(std::byte* state) { return *std::launder(reinterpret_cast<std::shared_mutex*>(state)); }

} // namespace

SharedMutex::SharedMutex() { new (state_) std::shared_mutex; }
SharedMutex::~SharedMutex() { of(state_).~shared_mutex(); }
void SharedMutex::lock() { of(state_).lock(); }
bool SharedMutex::try_lock() { return of(state_).try_lock(); }
void SharedMutex::unlock() { of(state_).unlock(); }
void SharedMutex::lock_shared() { of(state_).lock_shared(); }
bool SharedMutex::try_lock_shared() { return of(state_).try_lock_shared(); }
void SharedMutex::unlock_shared() { of(state_).unlock_shared(); }

} // namespace korvex::base
