#include "platform/sockets.h"

#include <sys/resource.h>

namespace korvex::platform {

bool ReuseAddressOnListen() { return true; }

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace korvex::platform
