/*
 * Checks what StartInConsoleSession asks of the system without starting a process. FakeSessions
 * stands in for the session calls: it hands out a token and an environment, records each launch,
 * and can refuse the token with a chosen code. The tests pass it in, then compare the recorded
 * UserLaunch with what was issued and split its command line again, to see that the address
 * survives the quoting.
 */
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include "platform/launcher.h"
#include "platform/win32/common.h"
#include "platform/win32/user_session.h"

namespace korvex::platform::win32 {
namespace {

const std::wstring kProgram = LR"(C:\Program Files\Korvex Bridge\korvex-bridge.exe)";

// A console user made up for the test. The token is a real handle (an
// event's), so that its owner may close it; the environment is a block of
// our own whose release is counted.
class FakeSessions final : public UserSessions {
public:
    // Session 1 is an ordinary attached session; 0xFFFFFFFF stands for none.
    DWORD session = 1;
    // When set, UserToken fails with this code and creates no event.
    std::optional<DWORD> tokenFailure;
    std::vector<UserLaunch> launches;
    // Kept only to compare values: the handle's owner may have closed it by the time a test looks.
    HANDLE issuedToken = nullptr;
    int environmentsFreed = 0;
    // The text is 14 characters, so two of the 16 places stay zero: one ends the entry, the other
    // ends the block, as Windows lays out an environment.
    wchar_t environment[16] = L"USERNAME=nurse";

    DWORD ActiveConsoleSession() override { return session; }
    base::Expected<Handle> UserToken(DWORD s) override
    {
        EXPECT_EQ(s, session);
        if (tokenFailure)
            return base::Fail(SystemError(*tokenFailure));
        issuedToken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return Handle(issuedToken);
    }
    base::Expected<Environment> UserEnvironment(HANDLE token) override
    {
        EXPECT_EQ(token, issuedToken);
        // The release function captures nothing and gets only the block, so it finds the counter
        // through this static pointer. With two fakes alive, the one that issued an environment
        // last is counted.
        current_ = this;
        return Environment(environment, [](void*) { ++current_->environmentsFreed; });
    }
    base::Result StartAsUser(UserLaunch launch) override
    {
        launches.push_back(std::move(launch));
        return {};
    }

private:
    static inline FakeSessions* current_ = nullptr;
};

// The arguments the started copy gets, split as its C runtime and
// CommandLineToArgvW split them.
std::vector<std::string> splitCommandLine(const std::wstring& line)
{
    // Stays 0 if the split fails; the null check in the loop then gives an empty list.
    int n = 0;
    std::unique_ptr<LPWSTR, LocalDeleter> args(CommandLineToArgvW(line.c_str(), &n));
    std::vector<std::string> out;
    for (int i = 0; args && i < n; ++i)
        out.push_back(Utf8(args.get()[i]));
    return out;
}

TEST(StartInConsoleSession, StartsThisProgramAsTheUserOnTheUsersDesktopWithTheAddressUnchanged)
{
    // Each address strains a different quoting rule. The one with a trailing backslash also holds
    // a space and so needs quotes: left single, that backslash would turn the closing quote into a
    // literal one.
    const char* addresses[] = {
        "http://127.0.0.1:8765/status",
        "http://x/a b c",
        R"(http://x/"quoted" and "more")",
        "http://x/?a=1&b=2&&c=3",
        "http://x/^caret^^ & | < > %PATH% !x!",
        R"(http://x/back\slash\"quote\\)",
        "http://x/trailing backslash\\",
        "https://example.org/\xC3\xBC\xE2\x82\xAC",
        "https://",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        FakeSessions sessions;
        auto outcome = StartInConsoleSession(sessions, kProgram, address);
        ASSERT_TRUE(outcome) << outcome.error().Message();
        EXPECT_EQ(*outcome, HandOver::Started);
        // Has to stop the test on failure, since the next line indexes the first launch.
        ASSERT_EQ(sessions.launches.size(), 1u);
        const UserLaunch& launch = sessions.launches[0];
        EXPECT_EQ(launch.Token, sessions.issuedToken);
        EXPECT_EQ(launch.Environment, static_cast<void*>(sessions.environment));
        EXPECT_EQ(launch.Desktop, L"winsta0\\default");
        EXPECT_EQ(launch.Application, kProgram);

        std::vector<std::string> args = splitCommandLine(launch.CommandLine);
        // Program, flag and address. The program's path holds spaces itself, so a missing quote
        // there would also change the count.
        ASSERT_EQ(args.size(), 3u);
        EXPECT_EQ(args[0], Utf8(kProgram));
        EXPECT_EQ(args[1], kHandOverFlag);
        EXPECT_EQ(args[2], address);
        EXPECT_EQ(sessions.environmentsFreed, 1);
    }
}

TEST(StartInConsoleSession, NobodySignedInStartsNothing)
{
    struct Case {
        const char* name;
        DWORD session;
        std::optional<DWORD> tokenFailure;
    };
    const Case cases[] = {
        {"no session at the console", 0xFFFFFFFF, std::nullopt},
        {"the sign-in screen", 1, ERROR_NO_TOKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessions sessions;
        sessions.session = c.session;
        sessions.tokenFailure = c.tokenFailure;
        auto outcome = StartInConsoleSession(sessions, kProgram, "http://127.0.0.1:8765/status");
        // An absent user is a successful outcome with its own value, not an error.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, HandOver::NobodySignedIn);
        EXPECT_TRUE(sessions.launches.empty());
    }
}

TEST(StartInConsoleSession, FailuresStartNothing)
{
    FakeSessions refused;
    // Unlike ERROR_NO_TOKEN, this code does not mean an absent user, so it must reach the caller
    // unchanged.
    refused.tokenFailure = ERROR_PRIVILEGE_NOT_HELD;
    auto outcome = StartInConsoleSession(refused, kProgram, "http://x/");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().Code().value(), static_cast<int>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(refused.launches.empty());

    // An argument cannot carry a NUL, so the address could not arrive whole.
    FakeSessions sessions;
    // The length is explicit because a plain C string would end at the NUL: 9 characters instead
    // of 11.
    EXPECT_FALSE(StartInConsoleSession(sessions, kProgram, std::string_view("http://x/\0y", 11)));
    EXPECT_TRUE(sessions.launches.empty());
}

} // namespace
} // namespace korvex::platform::win32
