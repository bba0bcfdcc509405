#include "platform/command_line.h"

namespace korvex::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

} // namespace korvex::platform
