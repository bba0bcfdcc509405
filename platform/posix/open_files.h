#pragma once

// The open-file limit between the POSIX facilities: the listener raises it,
// the launcher gives its children the one the process started with.

#include <optional>

#include <sys/resource.h>

namespace korvex::platform {

// The soft limit on open files before RaiseOpenFileLimit raised it; none
// while it has not.
std::optional<rlim_t> StartOpenFileSoftLimit();

} // namespace korvex::platform
