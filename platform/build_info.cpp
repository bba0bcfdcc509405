#include "platform/build_info.h"

namespace korvex::platform {

std::string_view TargetOS() { return KORVEX_TARGET_OS; }
std::string_view TargetArch() { return KORVEX_TARGET_ARCH; }
std::string_view ProductVersion() { return KORVEX_VERSION; }

} // namespace korvex::platform
