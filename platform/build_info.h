#pragma once

#include <string_view>

namespace korvex::platform {

// The target the program was built for, named as the health reply names it:
// "windows"/"386" for 32-bit Windows, "linux"/"amd64" for x86-64 Linux.
std::string_view TargetOS();
std::string_view TargetArch();

// The product's version, "major.minor.patch": the project's own, given by
// the build.
std::string_view ProductVersion();

} // namespace korvex::platform
