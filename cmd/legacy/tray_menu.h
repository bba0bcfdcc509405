#pragma once

#include <cstdint>

#include "platform/tray.h"

namespace korvex::legacy {

// Runs the tray menu on the calling thread, which must be the process's
// first. Returns only when the tray's message loop failed; the tray's Quit
// and the end of the logon end the process with status 0.
void RunTray(platform::Tray& tray, std::int32_t port);

} // namespace korvex::legacy
