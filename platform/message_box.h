#pragma once

#include <string_view>

namespace korvex::platform {

// Tells the user something in a window of its own with an OK button, and
// returns once it is closed. Where the system has no such window (the POSIX
// build) the text goes to the log.
void ShowMessage(std::string_view title, std::string_view text);

} // namespace korvex::platform
