#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace korvex::base {

// A point in time: the wall-clock reading and, when it was read from the
// clock, a monotonic reading taken at the same moment. Durations between two
// times with monotonic readings use the monotonic clock, so that a change of
// the system clock does not disturb them.
struct Time {
    std::chrono::system_clock::time_point Wall{};
    std::optional<std::chrono::steady_clock::time_point> Mono;

    static Time Now() { return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

    // The zero time: a time that was never set.
    bool IsZero() const { return Wall == std::chrono::system_clock::time_point{} && !Mono; }
};

// Time elapsed since start, in the clock appropriate to the two readings.
std::chrono::nanoseconds Since(const Time& start, const Time& now = Time::Now());

} // namespace korvex::base
