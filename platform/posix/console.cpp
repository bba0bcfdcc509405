#include "platform/console.h"

namespace korvex::platform {

// A POSIX process inherits its streams as they are.
void ConnectStdStreams() {}

} // namespace korvex::platform
