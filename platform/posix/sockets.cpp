#include "platform/sockets.h"

#include <sys/resource.h>

#include <cerrno>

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

bool IsAddressInUse(const std::error_code& code) { return code.value() == EADDRINUSE; }

// The bridge runs here only as a developer's tool: who holds a port is left
// to the developer's own tools.
std::optional<PortHolder> ListenerOf(std::uint16_t) { return std::nullopt; }

std::optional<std::uint32_t> OwnSession() { return std::nullopt; }

} // namespace korvex::platform
