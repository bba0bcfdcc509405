// The POSIX launcher against a stand-in for xdg-open put first on PATH.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/launcher.h"
#include "platform/sockets.h"

namespace korvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run of the stand-in saw.
struct Launch {
    std::string OpenFileLimit; // its soft limit on open files
    std::vector<std::string> Args;
};

// Each run of the stand-in writes its soft limit on open files, a line, then
// its arguments, each followed by a NUL, to a file of its own, made whole by
// a rename so that a reader never sees half of it.
class PosixLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "korvex-launch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "records");
        {
            std::ofstream script(dir_ / "xdg-open");
            script << "#!/bin/sh\n"
                   << "out='" << (dir_ / "records").string() << "'\n"
                   << "{ ulimit -Sn && printf '%s\\0' \"$@\"; } > \"$out/.$$\" && mv \"$out/.$$\" \"$out/$$\"\n";
        }
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
    }

    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The launches not seen before, waiting up to five seconds for at least
    // `want` of them.
    std::vector<Launch> NewLaunches(std::size_t want)
    {
        std::vector<Launch> found;
        for (int i = 0; i < 500; ++i) {
            for (const auto& entry : fs::directory_iterator(dir_ / "records")) {
                std::string name = entry.path().filename().string();
                if (name.starts_with(".") || !seen_.insert(name).second)
                    continue;
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                Launch launch;
                std::getline(text, launch.OpenFileLimit);
                std::string arg;
                while (std::getline(text, arg, '\0'))
                    launch.Args.push_back(arg);
                found.push_back(launch);
            }
            if (found.size() >= want)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return found;
    }

    fs::path dir_;
    std::string savedPath_;
    std::set<std::string> seen_;
};

TEST_F(PosixLauncher, TheAddressArrivesAsOneUnchangedArgument)
{
    const std::string addresses[] = {
        "https://clinic.example/visit?id=7",
        "http://a",
        "https://",
        "http://",
        "http://x/a b \"q\" 'r' & ^c $(touch pwned) `touch pwned` ; | > <  %PATH% !x\n*",
        "http://x/-\xC3\xA9&",
        // Longer than any address open-URL hands over (2 KiB).
        "http://a/" + std::string(64 * 1024, 'x'),
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address.substr(0, 100));
        OpenWithDefaultHandler(address);
        auto launches = NewLaunches(1);
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].Args, std::vector<std::string>{address});
    }
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(PosixLauncher, AnAddressWithANulIsNotHandedOver)
{
    // The argument would end at the NUL: a shorter address is not opened instead.
    OpenWithDefaultHandler(std::string_view("http://a\0b", 10));
    OpenWithDefaultHandler(std::string_view("http://a/\0", 10));
    // A launch after them: once it shows, any launch made before it would show as well.
    OpenWithDefaultHandler("http://last");
    auto launches = NewLaunches(1);
    std::this_thread::sleep_for(200ms);
    for (auto& more : NewLaunches(0))
        launches.push_back(more);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].Args, std::vector<std::string>{"http://last"});
}

TEST_F(PosixLauncher, TheHelperGetsTheOpenFileLimitTheProcessStartedWith)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 64)
        GTEST_SKIP() << "no room below the hard limit";
    // The process starts below its hard limit, and the listener raises it.
    rlim_t start = std::min<rlim_t>(1024, limit.rlim_max / 2);
    limit.rlim_cur = start;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    RaiseOpenFileLimit();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(limit.rlim_cur, limit.rlim_max);

    OpenWithDefaultHandler("https://example.org/");
    auto launches = NewLaunches(1);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].OpenFileLimit, std::to_string(start));
}

// Children of this process that have ended but were not waited for.
int Zombies()
{
    int zombies = 0;
    std::string self = std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && state == "Z")
            ++zombies;
    }
    return zombies;
}

TEST_F(PosixLauncher, NoZombieIsLeft)
{
    for (int i = 0; i < 3; ++i)
        OpenWithDefaultHandler("http://a");
    ASSERT_EQ(NewLaunches(3).size(), 3u);
    int zombies = -1;
    for (int i = 0; i < 300 && zombies != 0; ++i) {
        zombies = Zombies();
        if (zombies != 0)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(zombies, 0);
}

// The bridge runs here only as a developer's tool, on the developer's own
// desktop: no client is refused a launch.
TEST(PosixClientDesktop, IsAlwaysTheSame)
{
    EXPECT_EQ(ClientOnOwnDesktop({0x7F000001, 40000, 0x7F000001, 8765}), ClientDesktop::Same);
    EXPECT_EQ(ClientOnConsoleUserDesktop({0x7F000001, 40000, 0x7F000001, 8765}), ClientDesktop::Same);
}

} // namespace
} // namespace korvex::platform
