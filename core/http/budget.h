#pragma once

// The bytes of requests that all connections hold together, within one
// total. Private to core/http.

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace korvex::http {

// Thread-safe.
class Budget {
public:
    explicit Budget(std::size_t total) : total_(total) { }
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes n bytes, or nothing and false when they would pass the total.
    bool Take(std::size_t n)
    {
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (n > total_ - held)
                return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    void Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

private:
    const std::size_t total_;
    std::atomic<std::size_t> held_{0};
};

// What one holder has of a budget, given back when it goes. The first free
// bytes that it holds are not counted: so that a full budget, which large
// requests took, still lets every small request through. Not thread-safe.
class Share {
public:
    explicit Share(Budget& budget, std::size_t free = 0) : budget_(budget), free_(free) { }
    ~Share() { budget_.Give(held_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Holds at least n bytes (the free ones not counted); false, and nothing
    // changed, when the budget cannot give the difference.
    bool AtLeast(std::size_t n)
    {
        n = n > free_ ? n - free_ : 0;
        if (n <= held_)
            return true;
        if (!budget_.Take(n - held_))
            return false;
        held_ = n;
        return true;
    }
    // Gives back what it holds beyond n bytes (the free ones not counted).
    void AtMost(std::size_t n)
    {
        n = n > free_ ? n - free_ : 0;
        if (n < held_) {
            budget_.Give(held_ - n);
            held_ = n;
        }
    }
    std::size_t Held() const { return held_; }

private:
    Budget& budget_;
    const std::size_t free_;
    std::size_t held_ = 0;
};

} // namespace korvex::http
