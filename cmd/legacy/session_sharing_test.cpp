/*
 * Checks the texts a user gets when the bridge's port is taken or a copy already runs in the
 * session. Both tests walk a table of cases and compare whole texts or their beginnings. No
 * socket, browser or message box is involved: errors and holders are made by hand, a scripted
 * instance plays the first copy, and lambdas record what would have been opened or told.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/legacy/session_sharing.h"

namespace korvex::legacy {
namespace {

using namespace std::chrono_literals;

// The error of a listen on a port that another socket holds, as the
// system's sockets give it.
base::Error portTaken()
{
#ifdef _WIN32
    std::error_code code(10048, std::system_category()); // WSAEADDRINUSE
#else
    std::error_code code = std::make_error_code(std::errc::address_in_use);
#endif
    // The notice for a taken port is chosen by the code alone, so this message appears in none of
    // the expected texts.
    return base::Error("listen tcp 127.0.0.1:8765: bind: address in use", code);
}

TEST(ListenFailureNotice, NamesThePortAndWhoHoldsIt)
{
    using platform::PortHolder;
    const std::optional<std::uint32_t> own = 2;
    struct Case {
        const char* name;
        std::optional<PortHolder> holder;
        std::optional<std::uint32_t> ownSession;
        std::string text;
    };
    // The cases reach every return of the holder's wording. Two of them share one text, since an
    // unknown session (nullopt) and an equal one (2 and 2) pass the same test. The nameless
    // program has no own session either, which changes nothing: a holder that is another program
    // is answered before sessions are compared.
    const Case cases[] = {
        {"another user's bridge", PortHolder{4321, "korvex-bridge.exe", 1, true}, own,
         "Port 8765 is held by the bridge of another signed-in user (session 1). Web pages in this session reach "
         "that bridge, which opens no addresses here. On a computer shared by several signed-in users, the bridge "
         "runs as a service."},
        {"the service", PortHolder{88, "korvex-bridge.exe", 0, true}, own,
         "Port 8765 is held by the bridge's service, which serves this computer's web pages. This copy is not "
         "needed: choose Quit."},
        {"a copy in this session (one without a tray)", PortHolder{77, "korvex-bridge.exe", 2, true}, own,
         "Port 8765 is held by another copy of the bridge (process 77), which serves this session's web pages. This "
         "copy is not needed: choose Quit."},
        {"a copy whose session is not known", PortHolder{77, "korvex-bridge.exe", std::nullopt, true}, own,
         "Port 8765 is held by another copy of the bridge (process 77), which serves this session's web pages. This "
         "copy is not needed: choose Quit."},
        {"another program", PortHolder{5, "nginx.exe", 1, false}, own,
         "Port 8765 is in use by nginx.exe (process 5), so web pages cannot reach this bridge. Free the port, then "
         "start it again."},
        {"a program without a name", PortHolder{5, "", 1, false}, std::nullopt,
         "Port 8765 is in use by a program (process 5), so web pages cannot reach this bridge. Free the port, then "
         "start it again."},
        {"nobody known", std::nullopt, own,
         "Port 8765 is in use by another program, so web pages cannot reach this bridge. Free the port, then start "
         "it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayNotice notice = ListenFailureNotice(8765, portTaken(), c.holder, c.ownSession);
        EXPECT_EQ(notice.Title, "Korvex Clinic Bridge is not serving");
        EXPECT_EQ(notice.Text, c.text);
        // Whole in the entry's notification.
        EXPECT_EQ(platform::FitText(notice.Text, platform::kNoticeTextCapacity).size(), notice.Text.size());
    }

    // This error is built without a code, so the notice quotes its message and needs no holder.
    // The port is printed as given, even above 65535.
    TrayNotice other = ListenFailureNotice(70000, base::Error("listen tcp: address 70000: invalid port"), {}, own);
    EXPECT_EQ(other.Text,
              "The bridge cannot listen on port 70000 (listen tcp: address 70000: invalid port), so web pages "
              "cannot reach it.");
}

// The first copy as a later one sees it: it announces from a script, one
// value a read, the last one for ever.
class ScriptedFirst final : public platform::SessionInstance {
public:
    // The script needs at least one value, because the last one is repeated once the reads run
    // past the end.
    explicit ScriptedFirst(std::vector<std::int32_t> script) : script_(std::move(script)) { }
    bool First() const override { return false; }
    void Announce(std::int32_t) override { ADD_FAILURE() << "a later copy announced"; }
    std::int32_t Announced() const override
    {
        // The index is the count before this read, held at the last entry: with three values,
        // reads 0, 1 and 2 take them in turn and read 3 takes index 2 again.
        std::size_t n = reads_++;
        return script_[std::min(n, script_.size() - 1)];
    }

private:
    std::vector<std::int32_t> script_;
    // Mutable because Announced is const yet has to move through the script.
    mutable std::atomic<std::size_t> reads_{0};
};

TEST(DeferToFirstCopy, OpensTheFirstCopysStatusPageOrTellsWhyNot)
{
    using platform::kInstanceNotServing;
    using platform::kInstanceStarting;
    struct Case {
        const char* name;
        std::vector<std::int32_t> script;
        std::vector<std::string> opened;
        std::string told; // the message's start
    };
    const Case cases[] = {
        {"serving", {9000}, {"http://127.0.0.1:9000/status"}, ""},
        {"serving once started", {kInstanceStarting, kInstanceStarting, 8765}, {"http://127.0.0.1:8765/status"}, ""},
        {"not serving", {kInstanceNotServing}, {}, "Korvex Clinic Bridge already runs in this session, but it does"},
        {"starting for too long", {kInstanceStarting}, {}, "Korvex Clinic Bridge already runs in this session and is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFirst first(c.script);
        std::vector<std::string> opened;
        std::vector<std::string> told;
        LaterCopyActions actions{
            [&](const std::string& address) { opened.push_back(address); },
            [&](std::string_view title, std::string_view text) {
                EXPECT_EQ(title, "Korvex Clinic Bridge");
                told.emplace_back(text);
            },
        };
        // The limit leaves room for the case that starts late: its third read follows two sleeps
        // of 50 ms, so about 100 ms in. The case that never leaves the starting value uses up the
        // whole 500 ms.
        EXPECT_EQ(DeferToFirstCopy(first, actions, 500ms), kExitAlreadyRunning);
        EXPECT_EQ(opened, c.opened);
        // A page and a message exclude each other. ASSERT ends the test on a wrong count, before
        // told[0] could be read from an empty vector.
        ASSERT_EQ(told.size(), c.told.empty() ? 0u : 1u);
        if (!c.told.empty()) {
            // The beginnings run just past the point where the two messages part, after "in this
            // session", so they tell one from the other.
            EXPECT_TRUE(told[0].starts_with(c.told)) << told[0];
        }
    }
}

} // namespace
} // namespace korvex::legacy
