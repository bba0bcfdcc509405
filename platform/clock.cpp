#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>

namespace korvex::platform {

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t)
{
    LocalTime lt = ToLocal(t);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.Year, lt.Month, lt.Day, lt.Hour,
                          lt.Minute, lt.Second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (lt.OffsetSeconds == 0)
        return out + 'Z';
    int off = std::abs(lt.OffsetSeconds) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", lt.OffsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
    return out + buf;
}

} // namespace korvex::platform
