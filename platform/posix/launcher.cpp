#include "platform/launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/open_files.h"

namespace korvex::platform {

namespace {

// Collects the exit status of the launched helpers so that none stays a
// zombie, without the caller waiting for them. It waits on its own children
// only: a wait for any child would take statuses meant for other parts of the
// program, and so would ignoring SIGCHLD. Thread-safe.
class Reaper {
public:
    void Add(pid_t pid)
    {
        {
            std::lock_guard lock(mu_);
            pending_.push_back(pid);
        }
        wake_.notify_one();
    }

private:
    void run(std::stop_token stop)
    {
        std::unique_lock lock(mu_);
        while (!stop.stop_requested()) {
            if (pending_.empty()) {
                wake_.wait(lock, stop, [&] { return !pending_.empty(); });
                continue;
            }
            std::erase_if(pending_, [](pid_t pid) {
                pid_t r = waitpid(pid, nullptr, WNOHANG);
                return r == pid || (r < 0 && errno != EINTR);
            });
            // A helper such as xdg-open may stay until the browser it started
            // ends, so the wait is a poll that the end of the program can cut.
            if (!pending_.empty())
                wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
        }
    }

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::vector<pid_t> pending_;                                                  // guarded by mu_
    std::jthread thread_{[this](std::stop_token stop) { run(std::move(stop)); }}; // last: starts after the rest
};

Reaper& theReaper()
{
    static Reaper reaper;
    return reaper;
}

// The program's path, found in PATH as a shell would find it.
std::optional<std::string> findProgram(std::string_view name)
{
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        auto end = dirs.find(':');
        std::string_view dir = dirs.substr(0, end);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string_view::npos)
            return std::nullopt;
        dirs.remove_prefix(end + 1);
    }
}

} // namespace

void OpenWithDefaultHandler(std::string_view address)
{
    // A NUL would cut the argument short: such an address cannot travel
    // unchanged, so it is not handed over at all.
    if (address.find('\0') != std::string_view::npos)
        return;
    auto program = findProgram("xdg-open");
    if (!program)
        return;
    std::string arg(address);
    char* argv[] = {program->data(), arg.data(), nullptr};
    // The helper, and the browser it may start, get the open-file limit the
    // bridge started with (programs that use select() fail with descriptors
    // past 1,024), and none of its descriptors beyond the standard three, so
    // that a browser that outlives the bridge does not hold its listening
    // socket. posix_spawn cannot set a limit in the child: the child is
    // forked, and does nothing but system calls before it runs the helper,
    // as a child of a threaded process must.
    rlimit limit{};
    bool restore = StartOpenFileSoftLimit() && getrlimit(RLIMIT_NOFILE, &limit) == 0;
    if (restore)
        limit.rlim_cur = *StartOpenFileSoftLimit();

    pid_t pid = fork();
    if (pid == 0) {
        if (restore)
            (void)setrlimit(RLIMIT_NOFILE, &limit);
        if (close_range(3, ~0U, 0) != 0) {
            rlimit open{};
            rlim_t most = getrlimit(RLIMIT_NOFILE, &open) == 0 ? std::min<rlim_t>(open.rlim_max, 1 << 20) : 65536;
            for (rlim_t fd = 3; fd < most; ++fd)
                (void)close(static_cast<int>(fd));
        }
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid > 0)
        theReaper().Add(pid);
}

// No service runs here, so every launch is in the caller's own session.
void OpenInConsoleUserSession(std::string_view address) { OpenWithDefaultHandler(address); }

// The bridge runs here only as a developer's tool, on the developer's own
// desktop.
ClientDesktop ClientOnOwnDesktop(const AcceptedConnection&) { return ClientDesktop::Same; }
ClientDesktop ClientOnConsoleUserDesktop(const AcceptedConnection&) { return ClientDesktop::Same; }

} // namespace korvex::platform
