#include "platform/sockets.h"

namespace korvex::platform {

bool ReuseAddressOnListen() { return false; }

// Windows has no per-process limit on sockets to raise.
void RaiseOpenFileLimit() {}

} // namespace korvex::platform
