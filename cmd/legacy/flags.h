#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::legacy {

// The three command-line options, with their defaults.
struct Options {
    std::int32_t Port = 8765;
    std::string Service; // empty: no service action
    bool NoTray = false;
};

enum class ParseOutcome {
    Run,   // Options hold what the command line says
    Help,  // the usage text was asked for
    Error, // the command line is wrong
};

// What the command line asks for. For Help and Error the process writes
// Output to standard error and ends with ExitStatus (0 and 2).
struct ParseResult {
    ParseOutcome Outcome = ParseOutcome::Run;
    Options Values;
    std::string Output;
    int ExitStatus = 0;
};

// Reads the arguments that follow the program's name. Options take one or
// two hyphens; "--" or the first argument that is not an option ends them,
// and everything after it is ignored. program is the name the usage text
// shows, the first word of the command line as given.
ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// The address, when the arguments after the program's name are those of the
// copy that a service starts in the console user's session to open it there
// (platform::kHandOverFlag and the address), where the address passes the
// open-URL endpoint's rule (base::IsWebAddress); nothing otherwise, and the
// arguments then go to ParseCommandLine, which refuses the switch as it
// refuses any flag it does not know.
std::optional<std::string> HandedOverAddress(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, each line ending in a line
// feed.
std::string Usage(std::string_view program);

} // namespace korvex::legacy
