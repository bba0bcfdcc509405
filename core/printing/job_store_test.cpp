#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/printing/job_store.h"
#include "core/printing/testing/eventually.h"

namespace korvex::printing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Job job(std::string id)
{
    Job j;
    j.Id = std::move(id);
    j.Queue = "Bon";
    return j;
}

// What one WhenHandedOver callback got, and how often it was called.
struct Answers {
    std::mutex mu;
    std::vector<std::optional<Job>> got;

    std::function<void(std::optional<Job>)> Callback()
    {
        return [this](std::optional<Job> job) {
            std::lock_guard lock(mu);
            got.push_back(std::move(job));
        };
    }
    std::size_t Count()
    {
        std::lock_guard lock(mu);
        return got.size();
    }
};

using korvex::printing::testing::Eventually;

TEST(JobStore, AKnownIdGivesTheFirstJobAndTheLastJobsAreKeptButWaitingOnes)
{
    JobStore store(3);
    EXPECT_FALSE(store.Add(job("a")));
    auto again = job("a");
    again.Queue = "other";
    ASSERT_TRUE(store.Add(again));
    EXPECT_EQ(store.Find("a")->Queue, "Bon");

    // "a" still waits for its worker: kept while newer ones push past it.
    for (const char* id : {"b", "c", "d"}) {
        ASSERT_FALSE(store.Add(job(id)));
        store.Taken(id);
    }
    EXPECT_TRUE(store.Find("a"));
    EXPECT_FALSE(store.Find("b"));
    store.Taken("a");
    EXPECT_TRUE(store.Find("a")); // three kept: a, c, d
    ASSERT_FALSE(store.Add(job("e")));
    EXPECT_FALSE(store.Find("a")); // the oldest, and taken: it goes first
    EXPECT_TRUE(store.Find("c") && store.Find("d") && store.Find("e"));
    EXPECT_FALSE(store.Update("a", [](Job&) {}));
}

// Each callback is called once, with what the blocking wait gives for the
// same job at the same moment.
TEST(JobStore, WhenHandedOverCallsBackOnceWithWhatTheWaitWouldGive)
{
    struct Case {
        const char* name;
        std::function<void(JobStore&)> before; // before the callback is asked for
        Clock::duration limit;                 // from now
        std::function<void(JobStore&)> after;  // once it is asked for
        std::optional<JobState> want;          // nullopt: no job
        bool handedOver;
    };
    auto spooled = [](JobStore& s) { s.Update("j", [](Job& j) { j.SpoolerJob = 7; }); };
    auto failed = [](JobStore& s) {
        s.Update("j", [](Job& j) {
            j.State = JobState::Error;
            j.Error = "refused";
        });
    };
    auto sentAndPaperOut = [](JobStore& s) {
        s.Update("j", [](Job& j) { j.Sent = true; }); // sent: not over until the printer said something
        s.Update("j", [](Job& j) { j.State = JobState::PaperOut; });
    };
    auto forgotten = [](JobStore& s) {
        s.Taken("j");
        for (const char* id : {"x", "y"})
            s.Add(job(id));
    };
    auto nothing = [](JobStore&) {};
    const Case cases[] = {
        {"unknown id", [](JobStore& s) { s.Remove("j"); }, 1h, nothing, std::nullopt, false},
        {"handed over already", spooled, 1h, nothing, JobState::Spooled, true},
        {"handed over later", nothing, 1h, spooled, JobState::Spooled, true},
        {"failed later", nothing, 1h, failed, JobState::Error, false},
        {"at a network printer", nothing, 1h, sentAndPaperOut, JobState::PaperOut, true},
        {"forgotten meanwhile", nothing, 1h, forgotten, std::nullopt, false},
        {"deadline passed already", nothing, -1s, nothing, JobState::Spooled, false},
        {"deadline passes", nothing, 30ms, nothing, JobState::Spooled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobStore store(2);
        Answers answers;
        ASSERT_FALSE(store.Add(job("j")));
        c.before(store);
        store.WhenHandedOver("j", Clock::now() + c.limit, answers.Callback());
        c.after(store);
        ASSERT_TRUE(Eventually([&] { return answers.Count() > 0; }));
        std::this_thread::sleep_for(40ms); // a second call would come now
        ASSERT_EQ(answers.Count(), 1u);
        const std::optional<Job>& got = answers.got[0];
        EXPECT_EQ(got.has_value(), c.want.has_value());
        if (got && c.want) {
            EXPECT_EQ(got->State, *c.want);
            EXPECT_EQ(HandedOver(*got), c.handedOver);
            auto waited = store.WaitHandedOver("j", Clock::now());
            ASSERT_TRUE(waited);
            EXPECT_EQ(waited->State, got->State);
        }
    }
}

TEST(JobStore, ACallbackStillWaitingIsCalledWhenTheStoreEnds)
{
    Answers answers;
    {
        JobStore store(2);
        store.Add(job("j"));
        store.WhenHandedOver("j", Clock::now() + 1h, answers.Callback());
        EXPECT_EQ(answers.Count(), 0u);
    }
    ASSERT_EQ(answers.Count(), 1u);
    ASSERT_TRUE(answers.got[0]);
    EXPECT_FALSE(HandedOver(*answers.got[0]));
}

TEST(JobStore, TheBlockingWaitIsWokenByTheJobsChange)
{
    JobStore store(2);
    store.Add(job("j"));
    std::jthread worker([&] {
        std::this_thread::sleep_for(20ms);
        store.Update("j", [](Job& j) { j.SpoolerJob = 3; });
    });
    auto waited = store.WaitHandedOver("j", Clock::now() + 1h);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->SpoolerJob, 3u);
    EXPECT_FALSE(store.WaitHandedOver("none", Clock::now() + 1h));
}

} // namespace
} // namespace korvex::printing
