#include "platform/launcher.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
    std::vector<pid_t> pending_; // guarded by mu_
    std::jthread thread_{[this](std::stop_token stop) { run(std::move(stop)); }}; // last: starts after the rest
};

Reaper& theReaper()
{
    static Reaper reaper;
    return reaper;
}

} // namespace


void OpenWithDefaultHandler(std::string_view address)
{
    // A NUL would cut the argument short: such an address cannot travel
    // unchanged, so it is not handed over at all.
    if (address.find('\0') != std::string_view::npos)
        return;
    std::string arg(address);
    char program[] = "xdg-open";
    char* argv[] = {program, arg.data(), nullptr};

    // The helper, and the browser it may start, get none of the bridge's
    // descriptors beyond the standard three, so a browser that outlives the
    // bridge does not hold its listening socket.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0)
        theReaper().Add(pid);
}

// No service runs here, so every launch is in the caller's own session.
void OpenInConsoleUserSession(std::string_view address) { OpenWithDefaultHandler(address); }

} // namespace korvex::platform
