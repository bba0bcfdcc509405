#include <gtest/gtest.h>

#include "cmd/legacy/flags.h"
#include "platform/launcher.h"

namespace korvex::legacy {
namespace {

constexpr std::string_view kProgram = "C:\\Program Files\\Korvex\\korvex-bridge.exe";

const std::string kUsage = "Usage of C:\\Program Files\\Korvex\\korvex-bridge.exe:\n"
                           "  -no-tray\n"
                           "    \tRun without system tray icon\n"
                           "  -port int\n"
                           "    \tHTTP listen port (default 8765)\n"
                           "  -service string\n"
                           "    \tService control action: install, uninstall, start, stop\n";

ParseResult parse(std::vector<std::string> args) { return ParseCommandLine(kProgram, args); }

TEST(Usage, IsTheExactText) { EXPECT_EQ(Usage(kProgram), kUsage); }

struct Accepted {
    std::vector<std::string> args;
    std::int32_t port;
    std::string service;
    bool noTray;
};

TEST(ParseCommandLine, AcceptedCommandLines)
{
    const Accepted cases[] = {
        {{}, 8765, "", false},
        {{"-no-tray", "-port", "9000"}, 9000, "", true},
        {{"--no-tray", "--port=9000"}, 9000, "", true},
        {{"-service", "install"}, 8765, "install", false},
        {{"-service=restart", "-no-tray"}, 8765, "restart", true},
        {{"-service="}, 8765, "", false},
        {{"-service", "-no-tray"}, 8765, "-no-tray", false}, // the next argument, whatever it is
        {{"-port", "-1"}, -1, "", false},
        {{"-service=a=b"}, 8765, "a=b", false}, // only the first "=" splits
        // The last of repeated options wins.
        {{"-port=1", "-port=2", "-no-tray", "-no-tray=false"}, 2, "", false},
        // "--" ends the options and is used up; the first non-option ends them.
        {{"--", "-no-tray"}, 8765, "", false},
        {{"-port=1", "run", "-no-tray", "-bogus"}, 1, "", false},
        {{"-", "-no-tray"}, 8765, "", false},
        {{"-no-tray", "", "-x"}, 8765, "", true},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        std::string label = ::testing::PrintToString(c.args);
        ASSERT_EQ(r.Outcome, ParseOutcome::Run) << label << "\n" << r.Output;
        EXPECT_EQ(r.Values.Port, c.port) << label;
        EXPECT_EQ(r.Values.Service, c.service) << label;
        EXPECT_EQ(r.Values.NoTray, c.noTray) << label;
    }
}

TEST(ParseCommandLine, BooleanTexts)
{
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        EXPECT_TRUE(parse({std::string("-no-tray=") + t}).Values.NoTray) << t;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
        ParseResult r = parse({"-no-tray", std::string("--no-tray=") + f});
        EXPECT_EQ(r.Outcome, ParseOutcome::Run) << f;
        EXPECT_FALSE(r.Values.NoTray) << f;
    }
    // Without "=" the boolean takes no value: "false" ends the options.
    ParseResult r = parse({"-no-tray", "false"});
    EXPECT_EQ(r.Outcome, ParseOutcome::Run);
    EXPECT_TRUE(r.Values.NoTray);
}

TEST(ParseCommandLine, PortLiterals)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"0", 0},
        {"010", 8},
        {"0x2000", 8192},
        {"0X1f", 31},
        {"0o17", 15},
        {"0O17", 15},
        {"0b101", 5},
        {"0B11", 3},
        {"+80", 80},
        {"-0x10", -16},
        {"1_000", 1000},
        {"0x_1f", 31},
        {"0_7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0x7fffffff", 2147483647},
    };
    for (const auto& [text, want] : cases) {
        ParseResult r = parse({"-port", text});
        ASSERT_EQ(r.Outcome, ParseOutcome::Run) << text << "\n" << r.Output;
        EXPECT_EQ(r.Values.Port, want) << text;
    }
}

struct Rejected {
    std::vector<std::string> args;
    std::string message;
};

TEST(ParseCommandLine, ErrorsWriteTheMessageThenTheUsageAndExitTwo)
{
    const Rejected cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-Port=1"}, "flag provided but not defined: -Port"},
        {{"---port"}, "bad flag syntax: ---port"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=", "-h"}, "bad flag syntax: --="},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-no-tray", "--service"}, "flag needs an argument: -service"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
        {{"-port", "-"}, "invalid value \"-\" for flag -port: parse error"},
        {{"-port", "+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
        {{"-port", " 80"}, "invalid value \" 80\" for flag -port: parse error"},
        {{"-port", "0b102"}, "invalid value \"0b102\" for flag -port: parse error"},
        {{"-port", "_1"}, "invalid value \"_1\" for flag -port: parse error"},
        {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
        {{"-port", "1_"}, "invalid value \"1_\" for flag -port: parse error"},
        {{"-port", "0x_"}, "invalid value \"0x_\" for flag -port: parse error"},
        {{"-port", "3000000000x"}, "invalid value \"3000000000x\" for flag -port: parse error"},
        {{"-port", "2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
        {{"-port", "-2147483649"}, "invalid value \"-2147483649\" for flag -port: value out of range"},
        {{"-port", "0x100000000"}, "invalid value \"0x100000000\" for flag -port: value out of range"},
        // The overflow is seen before the stray character after it.
        {{"-port", "99999999999x"}, "invalid value \"99999999999x\" for flag -port: value out of range"},
        {{"-port", "1\t\"2"}, "invalid value \"1\\t\\\"2\" for flag -port: parse error"},
        {{"-no-tray=yes"}, "invalid boolean value \"yes\" for -no-tray: parse error"},
        {{"-no-tray="}, "invalid boolean value \"\" for -no-tray: parse error"},
        // An error before a help request is what gets reported.
        {{"-x", "-h"}, "flag provided but not defined: -x"},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.Outcome, ParseOutcome::Error) << label;
        EXPECT_EQ(r.ExitStatus, 2) << label;
        EXPECT_EQ(r.Output, c.message + "\n" + kUsage) << label;
    }
}

TEST(ParseCommandLine, HelpWritesTheUsageAndExitsZero)
{
    const std::vector<std::string> cases[] = {
        {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=no"}, {"-port=1", "-h", "-x"},
    };
    for (const auto& args : cases) {
        ParseResult r = parse(args);
        std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(r.Outcome, ParseOutcome::Help) << label;
        EXPECT_EQ(r.ExitStatus, 0) << label;
        EXPECT_EQ(r.Output, kUsage) << label;
    }
    // After the options have ended, -h is an ordinary argument.
    EXPECT_EQ(parse({"--", "-h"}).Outcome, ParseOutcome::Run);
}

TEST(HandedOverAddress, OnlyTheFlagFollowedByExactlyOneAddress)
{
    const std::string flag(platform::kHandOverFlag);
    EXPECT_EQ(HandedOverAddress({flag, "http://x/"}), std::optional<std::string>("http://x/"));
    EXPECT_EQ(HandedOverAddress({flag}), std::nullopt);
    EXPECT_EQ(HandedOverAddress({flag, "http://x/", "more"}), std::nullopt);
    EXPECT_EQ(HandedOverAddress({"-no-tray", "http://x/"}), std::nullopt);
    EXPECT_EQ(HandedOverAddress({}), std::nullopt);
}

// The switch opens only what the open-URL endpoint would; anything else is
// an unknown flag, with its message, the usage and exit status 2.
TEST(HandedOverAddress, OnlyWebAddressesElseAnUnknownFlag)
{
    const std::string flag(platform::kHandOverFlag);
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:8765/status", true},
        {"https://example.org/a b", true},
        {"HTTP://example.org/", false}, // byte for byte, as the endpoint
        {"file:///C:/Windows/System32/calc.exe", false},
        {"C:\\Windows\\System32\\calc.exe", false},
        {"javascript:alert(1)", false},
        {"", false},
        {" http://x/", false},
    };
    for (const auto& [address, opened] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(HandedOverAddress({flag, address}).has_value(), opened);
        if (opened)
            continue;
        ParseResult r = parse({flag, address});
        EXPECT_EQ(r.Outcome, ParseOutcome::Error);
        EXPECT_EQ(r.ExitStatus, 2);
        EXPECT_EQ(r.Output, "flag provided but not defined: -open-url-in-user-session\n" + kUsage);
    }
}

} // namespace
} // namespace korvex::legacy
