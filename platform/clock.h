#pragma once

#include <chrono>
#include <string>

namespace korvex::platform {

// Local calendar time of an instant, with the zone's offset from UTC at that
// instant (daylight saving included), as the operating system's zone rules
// say. Thread-safe.
struct LocalTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    int OffsetSeconds = 0; // east of UTC is positive
};
LocalTime ToLocal(std::chrono::system_clock::time_point t);

// RFC 3339 without fractional seconds in the local zone, "Z" at offset zero:
// 2024-05-01T10:20:30+03:00.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

} // namespace korvex::platform
