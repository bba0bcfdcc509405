#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace korvex::platform {

// What the session's first copy tells later copies about its server: the
// port it serves on, or one of these.
inline constexpr std::int32_t kInstanceStarting = 0;    // it does not know yet
inline constexpr std::int32_t kInstanceNotServing = -1; // its listen failed, or serving ended

// The claim that makes a process its sign-in session's one copy of a
// program, with what that copy tells later ones. The system lets go of the
// claim when the process ends, however it ends; other sessions (another
// signed-in user, fast user switching) each have their own. Thread-safe.
class SessionInstance {
public:
    virtual ~SessionInstance() = default;
    // Whether this process holds the claim; false: an earlier copy in this
    // session does.
    virtual bool First() const = 0;
    // Called by the first copy: what later copies read.
    virtual void Announce(std::int32_t serving) = 0;
    // What the first copy last announced; kInstanceStarting until it does.
    virtual std::int32_t Announced() const = 0;
};

// Claims name in this session. Where the system has no such sessions (the
// POSIX build, a developer's tool) every copy is the first; so is a copy
// whose claim the system refuses (two entries are better than none), which
// the log tells.
std::unique_ptr<SessionInstance> ClaimSessionInstance(std::string_view name);

} // namespace korvex::platform
