#pragma once

#include <string>
#include <vector>

namespace korvex::platform {

// The program's arguments as UTF-8, its own name first. Windows hands main
// its arguments converted to the ANSI code page, which loses every character
// that the code page lacks; there they are read again from the UTF-16
// command line, split by the same rules.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

} // namespace korvex::platform
