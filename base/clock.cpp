#include "base/clock.h"

namespace korvex::base {

std::chrono::nanoseconds Since(const Time& start, const Time& now)
{
    if (start.Mono && now.Mono)
        return *now.Mono - *start.Mono;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.Wall - start.Wall);
}

} // namespace korvex::base
