/*
 * Exercises the service actions against an in-memory service manager and clock, so no real service
 * is touched and no real time is waited. A test arranges the shared System (entries, forced
 * failures, a sequence of states, a stop time-out), runs an action through control() or outcome(),
 * then compares the message, the call log and the simulated time. The fakes inside svc_ point at
 * the same System as the fixture, so a test that replaces sys_ has to build svc_ again before
 * acting. Logs are compared whole where order and requested rights matter, and counted where only
 * the number of times a step ran does.
 */
#include <functional>

#include <gtest/gtest.h>

#include "base/text.h"
#include "core/service/service.h"
#include "core/service/testing/fake_service_manager.h"

namespace korvex::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using Calls = std::vector<std::string>;

// Stands in the tables for a refusal by the system. Its text is expected word for word at the end
// of the action's message, sometimes behind the name of the step that failed.
const base::Error kAccessDenied("Access is denied.", testing::SystemCode(5));

// The base class needs its leading colons: inside this namespace a plain testing finds
// korvex::service::testing, the fakes, before GoogleTest's namespace.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest()
    {
        // The default member initializers have run by now, so sys_ is set. Both fakes get the same
        // System, which is what lets a poll's sleep and a slow time-out read add up on one clock.
        svc_ =
            NewService(std::make_unique<testing::ServiceManager>(sys_), std::make_unique<testing::Clock>(sys_)).value();
    }

    base::Result control(std::string_view action)
    {
        // Only the log is reset. Entries, forced failures, remaining states and the clock carry
        // over from one action to the next, so count() sees the last action alone while elapsed()
        // covers them all.
        sys_->calls.clear();
        return svc_->Control(action);
    }
    // The message of a failed action, or "ok".
    std::string outcome(std::string_view action)
    {
        auto s = control(action);
        return s ? "ok" : s.error().Message();
    }
    // Arranges an installed service without running install. Both are set inserts, so calling it
    // again in a loop just restores what the previous case removed. No command line is recorded.
    void installed()
    {
        sys_->services.insert("KorvexBridge");
        sys_->eventSources.insert("KorvexBridge");
    }
    // Matches whole log lines, so an operation logged with a name must be given with it:
    // "CreateService KorvexBridge", but plain "Delete" or "Start".
    long count(std::string_view call) const { return std::count(sys_->calls.begin(), sys_->calls.end(), call); }

    // Shared ownership, because the handles the fakes give out write their close into this log
    // from their destructors and the test reads it afterwards.
    std::shared_ptr<testing::System> sys_ = std::make_shared<testing::System>();
    std::shared_ptr<Service> svc_;
};

using Arrange = std::function<void(testing::System&)>;

// Action text is matched exactly, with no trimming and no case folding, and comes back unchanged
// in the message. The empty text gives two spaces in a row after "Failed to".
TEST_F(ServiceTest, AnyOtherActionTextIsUnknownAndTouchesNothing)
{
    for (std::string text : {"bogus", "Install", "START", "stop ", " restart", "", "uninstall\n"}) {
        SCOPED_TRACE(base::Quote(text));
        auto s = control(text);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), "Failed to " + text + " Korvex Clinic Bridge Service: Unknown action " + text);
        EXPECT_TRUE(s.error().Is(base::Errc::UnknownAction));
        // An empty log means that the text was rejected before the service manager was even
        // opened, so a typing error needs no rights to be reported.
        EXPECT_EQ(sys_->calls, Calls{});
    }
}

TEST_F(ServiceTest, InstallRegistersTheEntryAndTheEventLogSource)
{
    ASSERT_TRUE(control("install"));
    // The lookup finds nothing and so yields no handle; the single CloseService belongs to the
    // handle from CreateService. The description and the event source come while that handle is
    // still open, which is what a rollback by Delete needs.
    EXPECT_EQ(sys_->calls, (Calls{
                               "OpenManager 0xf003f",
                               "OpenService KorvexBridge 0x1", // the "already exists" check
                               "CreateService KorvexBridge",
                               "SetDescription",
                               "AddEventSource KorvexBridge",
                               "CloseService",
                               "CloseManager",
                           }));
    const platform::ServiceEntry& e = sys_->created.value();
    EXPECT_EQ(e.Name, "KorvexBridge");
    EXPECT_EQ(e.DisplayName, "Korvex Clinic Bridge Service");
    // The fake's executable path has no quotes, so they are added by install. Without them Windows
    // could split the path at the space in "Program Files" and try to start another program.
    EXPECT_EQ(e.CommandLine, R"("C:\Program Files\Korvex\korvex-bridge.exe")");
    EXPECT_EQ(e.Type, 0x10u);
    EXPECT_EQ(e.StartType, 2u);
    EXPECT_EQ(e.ErrorControl, 0u);
    EXPECT_EQ(e.Account, "");
    EXPECT_EQ(e.Password, "");
    EXPECT_EQ(sys_->description,
              "Background hardware integration bridge for Korvex Health Suite (X-ray, sensors, biometrics).");
    EXPECT_TRUE(sys_->eventSources.contains("KorvexBridge"));
}

// Covers a failure at the steps of install in turn. Where CreateService has already succeeded
// (description or event source refused), the entry must be deleted again, so that a failed install
// can simply be repeated.
TEST_F(ServiceTest, InstallFailuresUndoTheNewEntry)
{
    struct Case {
        const char* name;
        Arrange setup;
        std::string cause;
        // Whether the entry is there after the failure. It is true only for the entry that existed
        // beforehand, which a rollback must not delete.
        bool entryLeft;
    };
    const Case cases[] = {
        {"service exists for another program",
         [](auto& s) {
             s.services.insert("KorvexBridge");
             s.commandLines["KorvexBridge"] = R"("C:\Tools\bridge.exe")";
         },
         R"(service KorvexBridge already exists and runs another program ("C:\Tools\bridge.exe"); uninstall that )"
         R"(one first (C:\Program Files\Korvex\korvex-bridge.exe -service uninstall, or sc delete KorvexBridge))",
         true},
        {"not an administrator", [&](auto& s) { s.failures.emplace("OpenManager", kAccessDenied); },
         "Access is denied.", false},
        {"no executable path", [&](auto& s) { s.failures.emplace("ExecutablePath", kAccessDenied); },
         "Access is denied.", false},
        {"create refused",
         [](auto& s) {
             s.failures.emplace("CreateService", base::Error("The specified service has been marked for deletion.",
                                                             testing::SystemCode(1072)));
         },
         "The specified service has been marked for deletion.", false},
        {"description refused", [&](auto& s) { s.failures.emplace("SetDescription", kAccessDenied); },
         "Access is denied.", false},
        {"event source refused", [&](auto& s) { s.failures.emplace("AddEventSource", kAccessDenied); },
         "SetupEventLogSource() failed: Access is denied.", false},
        // Only the code tells that something exists: a text that says so is no reason to go on.
        {"event source refused, the text says exists",
         [](auto& s) {
             s.failures.emplace("AddEventSource",
                                base::Error("The specified service already exists.", testing::SystemCode(1073)));
         },
         "SetupEventLogSource() failed: The specified service already exists.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new System for each case, since a forced failure or an entry from the previous one
        // would decide the outcome. The service is rebuilt with it because its fakes still hold
        // the old System.
        sys_ = std::make_shared<testing::System>();
        svc_ =
            NewService(std::make_unique<testing::ServiceManager>(sys_), std::make_unique<testing::Clock>(sys_)).value();
        c.setup(*sys_);
        auto s = control("install");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), "Failed to install Korvex Clinic Bridge Service: " + c.cause);
        EXPECT_EQ(sys_->services.contains("KorvexBridge"), c.entryLeft);
        if (c.entryLeft) {
            EXPECT_EQ(count("CreateService KorvexBridge"), 0);
        }
    }
    // Looks at the last case only. There the rollback ran, and the manager handle was still
    // closed, after everything else and before Control returned.
    EXPECT_EQ(sys_->calls.back(), "CloseManager");
}

// An entry of this name is never taken over, even one that starts this very
// program: a second install fails as the first one left it (the package
// looks first and installs only where there is none). One that starts
// another program is named.
TEST_F(ServiceTest, InstallOverAnExistingEntryFailsAndLeavesIt)
{
    const std::string exists = "Failed to install Korvex Clinic Bridge Service: service KorvexBridge already exists";
    // The flag tells whether the command line starts this program. Letter case, quotes and
    // trailing arguments do not matter, but the path has to match in full: a longer file name,
    // another folder, the piece before the first space or an empty command line all count as
    // another program.
    const std::pair<const char*, bool> cases[] = {
        {R"("C:\Program Files\Korvex\korvex-bridge.exe")", true},
        {R"("c:\program files\korvex\KORVEX-BRIDGE.EXE" -port 9000)", true},
        {R"(C:\Program Files\Korvex\korvex-bridge.exe)", true}, // unquoted, as sc create may leave it
        {R"(C:\Program Files\Korvex\korvex-bridge.exe -no-tray)", true},
        {R"("C:\Program Files\Korvex\korvex-bridge.exe.old")", false},
        {R"("C:\Program Files\Korvex\old\korvex-bridge.exe")", false},
        {R"(C:\Program)", false},
        {"", false},
    };
    for (const auto& [command, ours] : cases) {
        SCOPED_TRACE(command);
        sys_ = std::make_shared<testing::System>();
        svc_ =
            NewService(std::make_unique<testing::ServiceManager>(sys_), std::make_unique<testing::Clock>(sys_)).value();
        sys_->services.insert("KorvexBridge");
        sys_->commandLines["KorvexBridge"] = command;
        auto s = control("install");
        ASSERT_FALSE(s);
        // For another program only the start of the message is compared; the advice that follows
        // it is checked in full by InstallFailuresUndoTheNewEntry.
        if (ours)
            EXPECT_EQ(s.error().Message(), exists);
        else
            EXPECT_EQ(s.error().Message().rfind(exists + " and runs another program (" + command + ")", 0), 0u)
                << s.error().Message();
        EXPECT_EQ(count("CreateService KorvexBridge"), 0);
        EXPECT_EQ(count("AddEventSource KorvexBridge"), 0);
        // A rollback here would delete an entry that this install did not create.
        EXPECT_EQ(count("Delete"), 0);
        EXPECT_EQ(sys_->commandLines["KorvexBridge"], command); // the entry as it was
    }
}

TEST_F(ServiceTest, InstallToleratesAnEventLogSourceThatExists)
{
    // Both cases report the same file_exists code with different texts, the first through the
    // fake's own duplicate check and the second through a forced failure. Install must go by the
    // code and count the source as registered.
    const Arrange cases[] = {
        [](auto& s) { s.eventSources.insert("KorvexBridge"); }, // left over from an earlier install
        [](auto& s) {
            s.failures.emplace("AddEventSource", base::Error("Cannot create a file when that file already exists.",
                                                             std::make_error_code(std::errc::file_exists)));
        },
    };
    for (const Arrange& setup : cases) {
        // The first case leaves its entry installed, and the second would then stop at "already
        // exists" before reaching the event source.
        sys_->services.clear();
        sys_->failures.clear();
        setup(*sys_);
        ASSERT_TRUE(control("install"));
        EXPECT_TRUE(sys_->services.contains("KorvexBridge"));
        EXPECT_EQ(count("AddEventSource KorvexBridge"), 1);
        EXPECT_EQ(count("Delete"), 0);
    }
}

// The entry goes first, so a refused deletion leaves the event source in place and the service
// still complete. The close comes after both steps.
TEST_F(ServiceTest, UninstallDeletesTheEntryThenTheEventLogSource)
{
    installed();
    ASSERT_TRUE(control("uninstall"));
    EXPECT_EQ(sys_->calls, (Calls{
                               "OpenManager 0xf003f",
                               "OpenService KorvexBridge 0xf01ff",
                               "Delete",
                               "RemoveEventSource KorvexBridge",
                               "CloseService",
                               "CloseManager",
                           }));
    EXPECT_FALSE(sys_->services.contains("KorvexBridge"));
    EXPECT_FALSE(sys_->eventSources.contains("KorvexBridge"));
}

TEST_F(ServiceTest, UninstallFailures)
{
    struct Case {
        const char* name;
        Arrange setup;
        std::string cause;
        bool entryLeft, sourceLeft;
    };
    // Captured by reference in the table below, so it has to be declared before the table and
    // outlive the loop.
    const base::Error marked("The specified service has been marked for deletion.", testing::SystemCode(1072));
    // A refused open gives the same "is not installed" message as a missing entry. The last two
    // cases fail after Delete has succeeded: the action reports failure, yet the entry is gone and
    // is not put back.
    const Case cases[] = {
        {"not installed", [](auto& s) { s.services.clear(); }, "service KorvexBridge is not installed", false, true},
        {"open refused", [&](auto& s) { s.failures.emplace("OpenService", kAccessDenied); },
         "service KorvexBridge is not installed", true, true},
        {"not an administrator", [&](auto& s) { s.failures.emplace("OpenManager", kAccessDenied); },
         "Access is denied.", true, true},
        {"deletion refused", [&](auto& s) { s.failures.emplace("Delete", marked); },
         "The specified service has been marked for deletion.", true, true},
        {"no event source", [](auto& s) { s.eventSources.erase("KorvexBridge"); },
         "RemoveEventLogSource() failed: The system cannot find the file specified.", false, false},
        {"event source refused", [&](auto& s) { s.failures.emplace("RemoveEventSource", kAccessDenied); },
         "RemoveEventLogSource() failed: Access is denied.", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys_->failures.clear();
        // Restores the entry and the source that an earlier case may have removed, before the
        // setup takes away what this case needs missing.
        installed();
        c.setup(*sys_);
        EXPECT_EQ(outcome("uninstall"), "Failed to uninstall Korvex Clinic Bridge Service: " + c.cause);
        EXPECT_EQ(sys_->services.contains("KorvexBridge"), c.entryLeft);
        EXPECT_EQ(sys_->eventSources.contains("KorvexBridge"), c.sourceLeft);
    }
}

TEST_F(ServiceTest, StartAsksOnceWithoutWaiting)
{
    installed();
    ASSERT_TRUE(control("start"));
    EXPECT_EQ(sys_->calls,
              (Calls{"OpenManager 0x5", "OpenService KorvexBridge 0x35", "Start", "CloseService", "CloseManager"}));
    // The clock has not moved, so start returned without sleeping, and the log shows no state
    // query: success means that the request was accepted, not that the service is running.
    EXPECT_EQ(sys_->elapsed(), 0ms);

    sys_->failures.emplace("Start",
                           base::Error("An instance of the service is already running.", testing::SystemCode(1056)));
    EXPECT_EQ(outcome("start"),
              "Failed to start Korvex Clinic Bridge Service: An instance of the service is already running.");
    // The forced Start failure is still set, but the entry is missing now, so the open fails first
    // and its message is the one reported.
    sys_->services.clear();
    EXPECT_EQ(outcome("start"), "Failed to start Korvex Clinic Bridge Service: The specified service does not "
                                "exist as an installed service.");
}

TEST_F(ServiceTest, StopPollsEvery50msUntilStopped)
{
    installed();
    // The first state answers ControlStop and the other three answer the polls. Each poll comes
    // after a 50 ms sleep, so the third one reads Stopped at 3 x 50 = 150 ms.
    sys_->states = {ServiceState::StopPending, ServiceState::StopPending, ServiceState::StopPending,
                    ServiceState::Stopped};
    ASSERT_TRUE(control("stop"));
    EXPECT_EQ(sys_->calls, (Calls{"OpenManager 0x5", "OpenService KorvexBridge 0x35", "ControlStop", "StopTimeout",
                                  "QueryState", "QueryState", "QueryState", "CloseService", "CloseManager"}));
    EXPECT_EQ(sys_->elapsed(), 150ms);

    // Stopped at once: no poll.
    sys_->states = {ServiceState::Stopped};
    ASSERT_TRUE(control("stop"));
    EXPECT_EQ(count("QueryState"), 0);
}

// A service that ignores the request: the allowance is the time-out plus
// 100 ms, counted from after the time-out is read, and running out of it is
// a failure of stop and of restart, which then does not start.
TEST_F(ServiceTest, StopFailsWhenTheServiceOutlastsTheTimeoutPlus100ms)
{
    struct Case {
        const char* name;
        Arrange setup;
        std::chrono::milliseconds allowed;
    };
    // An unset time-out falls back to 20000 ms and a negative one counts as zero; 100 ms is then
    // added, giving 20100 and 100.
    const Case cases[] = {
        {"5000", [](auto& s) { s.stopTimeout = 5000ms; }, 5100ms},
        {"not set or unreadable", [](auto&) {}, 20100ms},
        {"negative", [](auto& s) { s.stopTimeout = -5000ms; }, 100ms},
    };
    for (const Case& c : cases) {
        for (std::string action : {"stop", "restart"}) {
            SCOPED_TRACE(std::string(c.name) + " " + action);
            sys_ = std::make_shared<testing::System>();
            installed();
            // A single state repeats without end, so the service never reports Stopped.
            sys_->states = {ServiceState::Running};
            sys_->readTakes = 700ms; // a slow read is not taken out of the allowance
            c.setup(*sys_);
            svc_ = NewService(std::make_unique<testing::ServiceManager>(sys_), std::make_unique<testing::Clock>(sys_))
                       .value();
            EXPECT_EQ(outcome(action), "Failed to " + action +
                                           " Korvex Clinic Bridge Service: the service did not stop "
                                           "within " +
                                           std::to_string(c.allowed.count()) + " ms");
            // Each read moved the clock by 700 ms. That is subtracted here, which leaves only the
            // time spent waiting.
            const auto reading = count("StopTimeout") * sys_->readTakes;
            EXPECT_EQ(sys_->elapsed() - reading, c.allowed);
            // A sleep ends every 50 ms and a query follows each one except the last, which lands
            // on the deadline. For 5100 ms that is 102 sleeps and (5100 - 50) / 50 = 101 queries;
            // for 100 ms there is one query, at 50 ms.
            EXPECT_EQ(count("QueryState"), (c.allowed - 50ms) / 50ms);
            EXPECT_EQ(count("Start"), 0);
        }
    }
}

// Uses one service object for both stops, so a time-out kept from the first would show up as 5100
// ms in the second.
TEST_F(ServiceTest, StopReadsTheTimeoutAfreshEveryTime)
{
    installed();
    sys_->states = {ServiceState::Running};
    sys_->stopTimeout = 5000ms;
    EXPECT_EQ(outcome("stop"), "Failed to stop Korvex Clinic Bridge Service: the service did not stop within 5100 ms");
    sys_->stopTimeout = 1000ms;
    // The clock already stands at 5100 ms after the first stop, so the second is measured as a
    // difference.
    auto before = sys_->elapsed();
    EXPECT_EQ(outcome("stop"), "Failed to stop Korvex Clinic Bridge Service: the service did not stop within 1100 ms");
    EXPECT_EQ(sys_->elapsed() - before, 1100ms);
}

TEST_F(ServiceTest, StopFailures)
{
    struct Case {
        const char* name;
        Arrange setup;
        std::string cause;
    };
    // Unlike uninstall, stop passes the open's own error on. Forced failures are not used up, so
    // one setup serves both the stop and the restart of a case.
    const Case cases[] = {
        {"not running",
         [](auto& s) {
             s.failures.emplace("ControlStop",
                                base::Error("The service has not been started.", testing::SystemCode(1062)));
         },
         "The service has not been started."},
        {"query fails",
         [](auto& s) {
             s.states = {ServiceState::StopPending};
             s.failures.emplace("QueryState", base::Error("The handle is invalid.", testing::SystemCode(6)));
         },
         "The handle is invalid."},
        {"access denied", [&](auto& s) { s.failures.emplace("OpenService", kAccessDenied); }, "Access is denied."},
    };
    installed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys_->failures.clear();
        c.setup(*sys_);
        EXPECT_EQ(outcome("stop"), "Failed to stop Korvex Clinic Bridge Service: " + c.cause);
        EXPECT_EQ(outcome("restart"), "Failed to restart Korvex Clinic Bridge Service: " + c.cause);
        // Counts in the restart's log alone, since control() cleared that of the stop. A restart
        // whose stop failed must not go on to start.
        EXPECT_EQ(count("Start"), 0);
    }
}

TEST_F(ServiceTest, RestartStopsThenStartsOnOnePairOfHandles)
{
    installed();
    ASSERT_TRUE(control("restart"));
    // Nothing is closed or reopened between the two halves. The default states give StopPending to
    // ControlStop and Stopped to the one poll.
    EXPECT_EQ(sys_->calls, (Calls{"OpenManager 0x5", "OpenService KorvexBridge 0x35", "ControlStop", "StopTimeout",
                                  "QueryState", "Start", "CloseService", "CloseManager"}));

    // The start's refusal after a stop is the restart's failure.
    sys_->failures.emplace("Start",
                           base::Error("An instance of the service is already running.", testing::SystemCode(1056)));
    // The earlier restart left only Stopped in the state sequence, so this stop succeeds at once
    // and the failure can only come from Start.
    EXPECT_EQ(outcome("restart"),
              "Failed to restart Korvex Clinic Bridge Service: An instance of the service is already running.");
    EXPECT_EQ(count("Start"), 1);
}

TEST_F(ServiceTest, TextFormIsTheDisplayNameElseTheName)
{
    // The same text is used inside the messages of Control, so an entry without a display name is
    // reported under its service name.
    EXPECT_EQ(svc_->String(), "Korvex Clinic Bridge Service");
    auto bare = NewService({"KorvexBridge", "", ""}, std::make_unique<testing::ServiceManager>(sys_),
                           std::make_unique<testing::Clock>(sys_));
    EXPECT_EQ(bare.value()->String(), "KorvexBridge");
    EXPECT_EQ(bare.value()->Control("bogus").error().Message(), "Failed to bogus KorvexBridge: Unknown action bogus");

    // An empty configuration is refused when the service is created, not at the first action. The
    // wrapped error stays reachable as the cause, and its message is appended to the prefix.
    auto nameless =
        NewService({}, std::make_unique<testing::ServiceManager>(sys_), std::make_unique<testing::Clock>(sys_));
    ASSERT_FALSE(nameless);
    EXPECT_TRUE(nameless.error().Message().starts_with("failed to create service wrapper: "));
    ASSERT_NE(nameless.error().Cause(), nullptr);
    EXPECT_EQ(nameless.error().Message(), "failed to create service wrapper: " + nameless.error().Cause()->Message());
}

} // namespace
} // namespace korvex::service
