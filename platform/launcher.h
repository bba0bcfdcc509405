#pragma once

#include <string_view>

namespace korvex::platform {

// Hands an address to the operating system's default handler (the default
// browser for http and https) as one single argument that no shell reads.
// Returns once the hand-over is made, without waiting for the handler; the
// outcome is not reported.
void OpenWithDefaultHandler(std::string_view address);

} // namespace korvex::platform
