#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex::platform {

// The program's arguments as UTF-8, its own name first. Windows hands main
// its arguments converted to the ANSI code page, which loses every character
// that the code page lacks; there they are read again from the UTF-16
// command line, split by the same rules.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// A text as one argument of a Windows command line, by the rules that
// CommandLineToArgvW and the C runtime undo: unchanged when it needs
// nothing, in double quotes when it holds a space or a tab or is empty, with
// the backslashes before a double quote doubled. The one quoting of every
// command line the bridge builds; plain text work, built on every system.
std::string EscapeArg(std::string_view arg);

} // namespace korvex::platform
