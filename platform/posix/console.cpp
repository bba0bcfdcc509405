#include "platform/console.h"

namespace korvex::platform {

// A POSIX process inherits its streams as they are.
void ConnectStdStreams() { }

// A terminal is the shell's, whether the program holds it or not.
void ReleaseConsole() { }

} // namespace korvex::platform
