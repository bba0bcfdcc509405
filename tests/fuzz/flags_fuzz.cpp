// The command-line parser: the input is the argument list, NUL-separated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/legacy/flags.h"
#include "tests/fuzz/check.h"

using namespace korvex::legacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }

    const std::string program = "korvex-bridge";
    ParseResult r = ParseCommandLine(program, args);
    const std::string usage = Usage(program);
    switch (r.Outcome) {
    case ParseOutcome::Run: FUZZ_CHECK(r.ExitStatus == 0 && r.Output.empty()); break;
    case ParseOutcome::Help: FUZZ_CHECK(r.ExitStatus == 0 && r.Output == usage); break;
    case ParseOutcome::Error:
        // One message line, then the usage text.
        FUZZ_CHECK(r.ExitStatus == 2);
        FUZZ_CHECK(r.Output.size() > usage.size() && r.Output.ends_with(usage));
        FUZZ_CHECK(r.Output[r.Output.size() - usage.size() - 1] == '\n');
        break;
    }

    ParseResult again = ParseCommandLine(program, args);
    FUZZ_CHECK(again.Outcome == r.Outcome && again.Output == r.Output && again.ExitStatus == r.ExitStatus);
    FUZZ_CHECK(again.Values.Port == r.Values.Port && again.Values.Service == r.Values.Service &&
               again.Values.NoTray == r.Values.NoTray);
    return 0;
}
