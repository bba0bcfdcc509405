#include "core/base/clock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

namespace korvex::base {

std::chrono::nanoseconds Since(const Time& start, const Time& now)
{
    if (start.Mono && now.Mono)
        return *now.Mono - *start.Mono;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.Wall - start.Wall);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t)
{
    platform::LocalTime lt = platform::ToLocal(t);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.Year, lt.Month, lt.Day,
                          lt.Hour, lt.Minute, lt.Second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (lt.OffsetSeconds == 0)
        return out + 'Z';
    int off = std::abs(lt.OffsetSeconds) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", lt.OffsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
    return out + buf;
}

} // namespace korvex::base
