#pragma once

// The bytes of requests that all connections hold together, within one
// total. The transport's own, but for a request's share, which a handler
// grows through Request::Held for memory it holds while it answers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

namespace korvex::http {

// Thread-safe.
class Budget {
public:
    // drained is called when everything is given back after more than
    // drainedAfter bytes were held at once: the moment to hand the memory
    // of a burst of large requests back to the system.
    explicit Budget(std::size_t total, std::size_t drainedAfter = 0, std::function<void()> drained = {})
        : total_(total), drainedAfter_(drainedAfter), drained_(std::move(drained))
    { }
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
        if (drained_ && held + n > drainedAfter_)
            large_.store(true, std::memory_order_relaxed);
        return true;
    }
    void Give(std::size_t n)
    {
        if (held_.fetch_sub(n, std::memory_order_relaxed) == n && large_.exchange(false, std::memory_order_relaxed))
            drained_();
    }
    std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

private:
    const std::size_t total_;
    const std::size_t drainedAfter_;
    const std::function<void()> drained_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> large_{false}; // more than drainedAfter_ held since the last drain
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
