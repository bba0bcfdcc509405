#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/launcher.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/testing/log_capture.h"

namespace korvex::platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

#ifndef _WIN32
sys_seconds at(year_month_day day, seconds timeOfDay) { return sys_days{day} + timeOfDay; }

// Sets the process's zone for one test. POSIX rule strings need no zone
// database on the machine.
class ScopedZone {
public:
    explicit ScopedZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedZone()
    {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> old_;
};
#endif

TEST(FormatRFC3339Local, WritesLocalTimeWithTheOffsetInForceAtThatInstant)
{
#ifdef _WIN32
    GTEST_SKIP() << "the zone comes from the system's settings, not from TZ";
#else
    const auto summer = at(2024y / May / 1, 7h + 20min + 30s);
    const auto winter = at(2024y / January / 15, 12h);
    struct Case {
        const char* tz;
        sys_seconds at;
        std::string want;
    };
    const Case cases[] = {
        {"UTC0", summer, "2024-05-01T07:20:30Z"},
        {"IST-5:30", summer, "2024-05-01T12:50:30+05:30"},
        {"NST3:30", summer, "2024-05-01T03:50:30-03:30"},
        // A zone with daylight saving time, on either side of its change.
        {"EST5EDT,M3.2.0,M11.1.0", summer, "2024-05-01T03:20:30-04:00"},
        {"EST5EDT,M3.2.0,M11.1.0", winter, "2024-01-15T07:00:00-05:00"},
        // The day changes with the zone.
        {"IST-5:30", at(2023y / December / 31, 20h), "2024-01-01T01:30:00+05:30"},
    };
    for (const auto& c : cases) {
        ScopedZone zone(c.tz);
        EXPECT_EQ(FormatRFC3339Local(c.at), c.want) << c.tz;
    }

    // Fractions of a second are dropped, also before 1970.
    ScopedZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339Local(summer + 999ms), "2024-05-01T07:20:30Z");
    EXPECT_EQ(FormatRFC3339Local(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59Z");
#endif
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_.Ok()); }
    std::string written() { return log_.Text(); }

    testing::LogCapture log_;
};

const std::string kPrefix = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

TEST_F(LogTest, OneLinePerMessageWithTheDateAndTimePrefix)
{
    log::Print("server error: listen tcp 127.0.0.1:8765: bind: address already in use");
    log::Print("ends with its own line feed\n");
    log::Print("");
    std::regex want(kPrefix + "server error: listen tcp 127.0.0.1:8765: bind: address already in use\n" + kPrefix +
                    "ends with its own line feed\n" + kPrefix + "\n");
    std::string got = written();
    EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST_F(LogTest, PrefixIsTheLocalDateAndTime)
{
#ifdef _WIN32
    GTEST_SKIP() << "the zone comes from the system's settings, not from TZ";
#else
    ScopedZone zone("IST-5:30");
    auto stamp = [](system_clock::time_point t) {
        auto local = floor<seconds>(t) + 5h + 30min;
        auto day = floor<days>(local);
        year_month_day ymd{day};
        hh_mm_ss hms{local - day};
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                      static_cast<long long>(hms.seconds().count()));
        return std::string(buf);
    };
    std::string before = stamp(system_clock::now());
    log::Print("x");
    std::string after = stamp(system_clock::now());
    std::string line = written();
    ASSERT_GE(line.size(), 20u) << line;
    std::string prefix = line.substr(0, 19);
    // The fixed-width form sorts like the times it shows.
    EXPECT_LE(before, prefix);
    EXPECT_GE(after, prefix);
    EXPECT_EQ(line.substr(19), " x\n");
#endif
}

TEST_F(LogTest, LinesOfConcurrentWritersNeverInterleave)
{
    constexpr int kThreads = 4, kLines = 200;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t] {
                std::string message =
                    "writer " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    log::Print(message);
            });
    }
    std::string all = written();
    std::regex line(kPrefix + R"(writer ([0-3]) ([a-d]{300}))");
    int count = 0;
    for (std::size_t pos = 0, end; (end = all.find('\n', pos)) != std::string::npos; pos = end + 1, ++count) {
        std::string text = all.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + (m[1].str()[0] - '0'))));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Records what the logger hands it; the level as a word, for readable
// failures.
class RecordingSink final : public log::Sink {
public:
    void Write(log::Level level, std::string_view message) override
    {
        const char* word = level == log::Level::Error ? "error" : level == log::Level::Warning ? "warning" : "info";
        lines.push_back(std::string(word) + " " + std::string(message));
    }
    std::vector<std::string> lines;
};

TEST_F(LogTest, ASinkTakesEveryLineWithItsLevelInsteadOfTheOutput)
{
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(log::SetSink(sink), nullptr);
    log::Print("service started");
    log::Print("server stopped with error: listen failed", log::Level::Error);
    log::Print("nobody is signed in\n", log::Level::Warning);
    log::Print("");
    EXPECT_EQ(log::SetSink(nullptr), sink);
    log::Print("back on the output");

    EXPECT_EQ(sink->lines,
              (std::vector<std::string>{"info service started", "error server stopped with error: listen failed",
                                        "warning nobody is signed in", "info "}));
    std::string got = written();
    EXPECT_TRUE(std::regex_match(got, std::regex(kPrefix + "back on the output\n"))) << got;
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithStatusOne)
{
    // The line's form is checked above; the death test's own regex syntax
    // differs between systems, so it looks for the message only.
    EXPECT_EXIT(log::Fatal("build channel error: mismatch"), ::testing::ExitedWithCode(1),
                "build channel error: mismatch");
}

TEST(LogDeathTest, FatalGoesToTheSinkAsAnError)
{
    // Writes what it gets to standard error, where the death test looks.
    class StderrSink final : public log::Sink {
    public:
        void Write(log::Level level, std::string_view message) override
        {
            std::fprintf(stderr, "%s %.*s\n", level == log::Level::Error ? "ERROR" : "OTHER",
                         static_cast<int>(message.size()), message.data());
        }
    };
    EXPECT_EXIT(
        {
            log::SetSink(std::make_shared<StderrSink>());
            log::Fatal("service init error: boom");
        },
        ::testing::ExitedWithCode(1), "ERROR service init error: boom");
}

TEST(EndProcessDeathTest, FlushesEveryStreamAndRunsNoExitHandler)
{
    // Static, so that the exit handler, a plain function, can reach it.
    static const std::string path = ::testing::TempDir() + "end_process_test.txt";
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            std::atexit([] {
                if (std::FILE* f = std::fopen(path.c_str(), "a")) {
                    std::fputs(" and the exit handler", f);
                    std::fclose(f);
                }
            });
            std::FILE* f = std::fopen(path.c_str(), "w");
            std::setvbuf(f, nullptr, _IOFBF, 1024);
            std::fputs("buffered line", f);
            EndProcess(3);
        },
        ::testing::ExitedWithCode(3), "");
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "buffered line");
    in.close();
    std::remove(path.c_str());
}

TEST(EscapeArg, QuotesByTheCommandLineRules)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\korvex\bridge.exe)", R"(C:\korvex\bridge.exe)"},
        {R"(C:\Program Files\Korvex\bridge.exe)", R"("C:\Program Files\Korvex\bridge.exe")"},
        {"C:\\tab\there.exe", "\"C:\\tab\there.exe\""},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\"b c)", R"("a\\\"b c")"},
        {"", R"("")"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(EscapeArg(in), out) << in;
}

// A launch is refused only for a client known to run elsewhere.
TEST(ClientDesktop, OtherOnlyWhenBothSessionsAreKnownAndDiffer)
{
    using enum ClientDesktop;
    const std::optional<std::uint32_t> none;
    struct Case {
        std::optional<std::uint32_t> client, launches;
        ClientDesktop want;
    };
    const Case cases[] = {
        {1, 1, Same},       {0, 0, Same},       {2, 1, Other},         {1, 0, Other},
        {none, 1, Unknown}, {1, none, Unknown}, {none, none, Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareSessions(c.client, c.launches), c.want);
}

} // namespace
} // namespace korvex::platform
