#include "platform/build_info.h"

namespace korvex::platform {

std::string_view TargetOS() { return KORVEX_TARGET_OS; }
std::string_view TargetArch() { return KORVEX_TARGET_ARCH; }

} // namespace korvex::platform
