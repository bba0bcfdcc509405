#pragma once

// The room of a reply's header fields, kept by the I/O thread that frees it
// for the next reply it serves: every reply sets a Content-Type at least,
// and Beast's field map allocates each field on its own.

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>

namespace korvex::http {

// The room of a few freed fields, kept for the thread that made it: one per
// I/O thread, on that thread's stack for its whole life, so that what it
// keeps goes when the thread ends (a thread_local object with a destructor
// can run it after mingw's emulated thread-local storage is gone). A thread
// without one allocates as usual. Not thread-safe: its own thread only.
class FieldRecycler {
public:
    // Fields of up to this size are allocated with this room, so that any
    // kept room serves any of them.
    static constexpr std::size_t kRoomBytes = 256;

    FieldRecycler();
    ~FieldRecycler();
    FieldRecycler(const FieldRecycler&) = delete;
    FieldRecycler& operator=(const FieldRecycler&) = delete;

    // Room of kRoomBytes, kept or new.
    static void* Take();
    // Keeps room of kRoomBytes, or frees it.
    static void Give(void* room) noexcept;

private:
    static constexpr std::size_t kKept = 8;
    std::array<void*, kKept> kept_{};
    std::size_t count_ = 0;
};

// The allocator of a reply's fields: small ones through the thread's
// recycler, larger ones as usual. Stateless, so every reply's fields move
// and swap as with std::allocator.
template <typename T>
struct FieldAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;

    FieldAllocator() = default;
    template <typename U>
    FieldAllocator(const FieldAllocator<U>&) noexcept
    { }

    T* allocate(std::size_t n)
    {
        if (n * sizeof(T) <= FieldRecycler::kRoomBytes && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return static_cast<T*>(FieldRecycler::Take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) <= FieldRecycler::kRoomBytes && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            FieldRecycler::Give(p);
        else
            ::operator delete(p);
    }

    template <typename U>
    bool operator==(const FieldAllocator<U>&) const noexcept
    {
        return true;
    }
};

} // namespace korvex::http
