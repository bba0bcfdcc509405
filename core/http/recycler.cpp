#include "core/http/recycler.h"

namespace korvex::http {

namespace {

// The calling thread's recycler, if it has one. A plain pointer: nothing to
// destroy at thread exit.
thread_local FieldRecycler* current = nullptr;

} // namespace

FieldRecycler::FieldRecycler() { current = this; }

FieldRecycler::~FieldRecycler()
{
    current = nullptr;
    for (std::size_t i = 0; i < count_; ++i)
        ::operator delete(kept_[i]);
}

void* FieldRecycler::Take()
{
    FieldRecycler* r = current;
    if (r && r->count_ > 0)
        return r->kept_[--r->count_];
    return ::operator new(kRoomBytes);
}

void FieldRecycler::Give(void* room) noexcept
{
    FieldRecycler* r = current;
    if (r && r->count_ < kKept)
        r->kept_[r->count_++] = room;
    else
        ::operator delete(room);
}

} // namespace korvex::http
