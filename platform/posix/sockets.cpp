#include "platform/sockets.h"

#include <atomic>
#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include "platform/posix/open_files.h"

namespace korvex::platform {

namespace {

// The soft limit the process had before RaiseOpenFileLimit, or kUnchanged.
constexpr rlim_t kUnchanged = RLIM_INFINITY;
std::atomic<rlim_t> startSoftLimit{kUnchanged};

} // namespace

bool ReuseAddressOnListen() { return true; }

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    rlim_t start = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        rlim_t unchanged = kUnchanged;
        startSoftLimit.compare_exchange_strong(unchanged, start);
    }
}

std::optional<rlim_t> StartOpenFileSoftLimit()
{
    rlim_t start = startSoftLimit.load();
    if (start == kUnchanged)
        return std::nullopt;
    return start;
}

bool IsAddressInUse(const std::error_code& code) { return code.value() == EADDRINUSE; }

// The bridge runs here only as a developer's tool: who holds a port is left
// to the developer's own tools.
std::optional<PortHolder> ListenerOf(std::uint16_t) { return std::nullopt; }

std::optional<std::uint32_t> OwnSession() { return std::nullopt; }

std::optional<std::uint32_t> SessionOfClient(const AcceptedConnection&) { return std::nullopt; }

std::optional<std::size_t> UnacknowledgedBytes(std::uintptr_t socket)
{
    // Linux counts from the last byte the peer acknowledged to the end of
    // what was written, and the FIN that the shut write side queued counts
    // as one more: a peer that resets the connection once it has every byte
    // never acknowledges that one.
    int queued = 0;
    if (ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0)
        return std::nullopt;
    return static_cast<std::size_t>(queued > 0 ? queued - 1 : 0);
}

} // namespace korvex::platform
