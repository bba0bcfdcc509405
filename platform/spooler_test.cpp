// The job-state mappings of both systems, on every system. Wine's GetJob is a
// stub, so the winspool bits are only ever seen here; the spoolers
// themselves are tested over a private CUPS by tests/print. The time limit
// that winspool's calls run under, over a spooler that hangs on demand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spooler.h"

namespace korvex::platform {
namespace {

struct CupsCase {
    int state;
    std::vector<std::string> reasons;
    SpoolJobState want;
};

TEST(CupsJobState, ReadsTheStateAndWhatHoldsTheJob)
{
    using enum SpoolJobState;
    const CupsCase cases[] = {
        {3, {"none"}, Spooled},
        {4, {"job-hold-until-specified"}, Spooled},
        {3, {"printer-stopped"}, Spooled}, // a paused queue: still waiting
        {3, {"job-incoming", "offline-report"}, Offline},
        {5, {"job-printing"}, Printing},
        {5, {"job-printing", "media-empty-error"}, PaperOut},
        {5, {"media-needed"}, PaperOut},
        {5, {"offline-report", "media-empty-warning"}, PaperOut}, // the one a person can fix at the printer
        {5, {"media-emptyish"}, Printing},                        // a keyword, not a prefix of one
        {6, {"job-stopped"}, Error},
        {6, {"offline"}, Offline},
        {7, {"job-canceled-by-user"}, Deleted},
        {8, {"aborted-by-system"}, Error},
        {9, {"job-completed-successfully"}, Printed},
        {9, {"job-completed-with-errors"}, Error},
        {0, {}, Unknown},
        {10, {}, Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CupsJobState(c.state, c.reasons), c.want) << c.state << " " << testing::PrintToString(c.reasons);
}

TEST(WinspoolJobState, ReadsTheStatusBitsByPrecedence)
{
    using enum SpoolJobState;
    using namespace winspool;
    const std::pair<std::uint32_t, SpoolJobState> cases[] = {
        {0, Spooled},
        {JobSpooling, Spooled},
        {JobPaused, Spooled},
        {JobRestart, Spooled},
        {JobPrinting, Printing},
        {JobPrinting | JobPaperOut, PaperOut},
        {JobPrinting | JobOffline, Offline},
        {JobOffline | JobPaperOut, PaperOut},
        {JobPrinting | JobError, Error},
        {JobBlockedDevQ, Error},
        {JobUserIntervention | JobPrinting, Error},
        {JobPrinted, Printed},
        {JobPrinted | JobDeleting, Printed}, // removed from the queue once printed
        {JobComplete, Printed},
        {JobDeleting, Deleted},
        {JobDeleted | JobError, Deleted},
        {0x80000000, Spooled}, // bits a later system adds
    };
    for (const auto& [bits, want] : cases)
        EXPECT_EQ(WinspoolJobState(bits), want) << std::hex << bits;
}

// A spooler whose calls on the queues it is told to hang ("" for the
// listings) wait until they are let go, as winspool's do on a spooler that
// no longer answers.
class HangingSpooler final : public Spooler {
public:
    void Hang(const std::string& queue)
    {
        std::lock_guard lock(mu_);
        hung_.insert(queue);
    }
    void LetGo()
    {
        std::lock_guard lock(mu_);
        hung_.clear();
        changed_.notify_all();
    }
    // The calls that reached this spooler on a queue.
    int Calls(const std::string& queue) const
    {
        std::lock_guard lock(mu_);
        auto it = calls_.find(queue);
        return it == calls_.end() ? 0 : it->second;
    }
    // Waits (bounded) until this many calls have reached the queue.
    bool WaitCalls(const std::string& queue, int count) const
    {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            auto it = calls_.find(queue);
            return it != calls_.end() && it->second >= count;
        });
    }
    // Waits (bounded) until this many calls have returned.
    bool WaitReturned(int count) const
    {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return returned_ >= count; });
    }
    std::string LastBytes() const
    {
        std::lock_guard lock(mu_);
        return lastBytes_;
    }

    base::Expected<std::vector<PrintQueue>> ListQueues() override
    {
        enter("");
        PrintQueue a;
        a.Name = "a";
        return std::vector<PrintQueue>{a};
    }
    base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view, std::string_view data) override
    {
        if (queue == "missing") {
            enter(queue);
            return base::Fail(base::Error("no such queue", std::make_error_code(std::errc::no_such_device)));
        }
        enter(queue, [&] { lastBytes_.assign(data); });
        return 7;
    }
    base::Expected<SpoolJobState> JobState(std::string_view queue, std::uint32_t) override
    {
        enter(queue);
        return SpoolJobState::Printed;
    }

private:
    // Counts the call, waits while its queue hangs, and does the call's work
    // before it counts as returned.
    void enter(std::string_view queue, const std::function<void()>& work = {})
    {
        std::unique_lock lock(mu_);
        ++calls_[std::string(queue)];
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hung_.contains(std::string(queue)); });
        if (work)
            work();
        ++returned_;
        changed_.notify_all();
    }

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::set<std::string> hung_;
    std::map<std::string, int> calls_;
    int returned_ = 0;
    std::string lastBytes_;
};

const std::string job = "job";

TEST(TimeLimitedSpooler, PassesResultsAndErrorsThrough)
{
    auto inner = std::make_shared<HangingSpooler>();
    auto spooler = NewTimeLimitedSpooler(inner, std::chrono::minutes(1));

    auto listed = spooler->ListQueues();
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().Name, "a");
    EXPECT_EQ(spooler->Submit("a", "doc", job).value_or(0), 7u);
    EXPECT_EQ(inner->LastBytes(), job);
    EXPECT_EQ(spooler->JobState("a", 7).value_or(SpoolJobState::Unknown), SpoolJobState::Printed);
    auto missing = spooler->Submit("missing", "doc", job);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(std::errc::no_such_device));
    EXPECT_EQ(missing.error().Message(), "no such queue");
}

TEST(TimeLimitedSpooler, GivesUpOnAHungQueueAndRefusesItUntilTheCallReturns)
{
    auto inner = std::make_shared<HangingSpooler>();
    // Long enough that a call on a queue that answers is never given up,
    // even on a loaded machine; the hung calls take it whole.
    auto spooler = NewTimeLimitedSpooler(inner, std::chrono::seconds(2));
    inner->Hang("a");
    inner->Hang("");

    auto hung = spooler->Submit("a", "doc", job);
    ASSERT_FALSE(hung);
    EXPECT_TRUE(hung.error().Is(std::errc::timed_out));
    EXPECT_EQ(hung.error().Message(), "cannot hand the job to the print queue \"a\": the print spooler did not "
                                      "answer within 2000 ms (it may still take the job once it answers)");
    auto listing = spooler->ListQueues();
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().Is(std::errc::timed_out));

    // While the call hangs, the queue's and the listings' next calls are
    // refused without reaching the spooler; other queues are served.
    for (auto refused :
         {spooler->Submit("a", "doc", job).error(), spooler->JobState("a", 1).error(), spooler->ListQueues().error()}) {
        EXPECT_TRUE(refused.Is(std::errc::timed_out));
        EXPECT_NE(refused.Message().find("has not returned from an earlier call"), std::string::npos)
            << refused.Message();
    }
    EXPECT_EQ(inner->Calls("a"), 1);
    EXPECT_EQ(inner->Calls(""), 1);
    EXPECT_EQ(spooler->Submit("b", "doc", job).value_or(0), 7u);
    EXPECT_EQ(spooler->JobState("b", 7).value_or(SpoolJobState::Unknown), SpoolJobState::Printed);

    // Once the spooler returns the hung calls, the queue is served again.
    inner->LetGo();
    ASSERT_TRUE(inner->WaitReturned(4));
    base::Expected<std::uint32_t> again = base::Fail("not tried");
    // The lane is freed just after the spooler returns: until then a call
    // is still refused at once.
    for (int tries = 0; tries < 3000; ++tries) {
        again = spooler->Submit("a", "doc", job);
        if (again || !again.error().Is(std::errc::timed_out))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, 7u);
    EXPECT_EQ(inner->Calls("a"), 2);
}

TEST(TimeLimitedSpooler, ACallerBehindAHungCallIsRefusedOnceThatIsGivenUp)
{
    auto inner = std::make_shared<HangingSpooler>();
    auto spooler = NewTimeLimitedSpooler(inner, std::chrono::milliseconds(500));
    inner->Hang("a");
    std::optional<base::Error> first;
    std::jthread hung([&] {
        if (auto r = spooler->Submit("a", "doc", job); !r)
            first = r.error();
    });
    ASSERT_TRUE(inner->WaitCalls("a", 1));
    // Waits for the hung call while its caller still does, then is refused
    // without reaching the spooler.
    auto behind = spooler->JobState("a", 7);
    hung.join();
    ASSERT_TRUE(first);
    EXPECT_NE(first->Message().find("did not answer within 500 ms"), std::string::npos) << first->Message();
    ASSERT_FALSE(behind);
    EXPECT_TRUE(behind.error().Is(std::errc::timed_out));
    EXPECT_NE(behind.error().Message().find("has not returned from an earlier call"), std::string::npos)
        << behind.error().Message();
    EXPECT_EQ(inner->Calls("a"), 1);
    inner->LetGo();
    EXPECT_TRUE(inner->WaitReturned(1));
}

TEST(TimeLimitedSpooler, EndsWithoutWaitingForAStuckCall)
{
    auto inner = std::make_shared<HangingSpooler>();
    inner->Hang("a");
    {
        auto spooler = NewTimeLimitedSpooler(inner, std::chrono::milliseconds(100));
        ASSERT_FALSE(spooler->Submit("a", "doc", job));
    } // would wait for the hung call if it joined its thread
    // The call returns later into what its thread still holds.
    inner->LetGo();
    EXPECT_TRUE(inner->WaitReturned(1));
    EXPECT_EQ(inner->LastBytes(), job);
}

} // namespace
} // namespace korvex::platform
