#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/printing/jobs.h"
#include "core/printing/testing/eventually.h"
#include "core/printing/testing/fake_spooler.h"
#include "platform/testing/log_capture.h"

namespace korvex::printing {
namespace {

using namespace std::chrono_literals;
using platform::SpoolJobState;

const std::string kReceiptQueue = "Kassendrucker Süd";

Role role(RoleKind kind, std::string queue, std::string address = {})
{
    Role r;
    r.Kind = kind;
    r.Queue = std::move(queue);
    r.Address = std::move(address);
    r.Lang = kind == RoleKind::Receipt ? Language::EscPos : Language::Zpl;
    return r;
}

Roles twoRoles()
{
    Roles roles;
    roles.Receipt = role(RoleKind::Receipt, kReceiptQueue);
    roles.Label = role(RoleKind::Label, "labels");
    return roles;
}

enum class Flag { None, Offline, Paused };

platform::PrintQueue queue(std::string name, Flag flag = Flag::None)
{
    platform::PrintQueue q;
    q.Name = std::move(name);
    q.Offline = flag == Flag::Offline;
    q.Paused = flag == Flag::Paused;
    return q;
}

using korvex::printing::testing::Eventually;

class JobsTest : public ::testing::Test {
protected:
    explicit JobsTest(Roles roles = twoRoles())
        : spooler_(std::make_shared<testing::FakeSpooler>(
              std::vector<platform::PrintQueue>{queue(kReceiptQueue), queue("labels")})),
          jobs_(
              std::make_unique<Jobs>(spooler_, std::move(roles), JobsSettings{.PollPeriod = 2ms, .QueuePeriod = 10ms}))
    { }

    JobState stateOf(const std::string& id) { return jobs_->Find(id).value_or(Job{}).State; }

    std::shared_ptr<testing::FakeSpooler> spooler_;
    std::unique_ptr<Jobs> jobs_;
};

TEST_F(JobsTest, BytesGoToTheRolesQueueAndTheStatesFollowTheSpooler)
{
    spooler_->Script(
        {SpoolJobState::Spooled, SpoolJobState::PaperOut, SpoolJobState::Printing, SpoolJobState::Printed});
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);

    auto first = jobs_->Submit("receipt", "visit-1", all, "Receipt");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_FALSE(first->Repeated);
    EXPECT_EQ(first->Record.Queue, kReceiptQueue);
    EXPECT_EQ(first->Record.Bytes, 256u);
    EXPECT_EQ(first->Record.State, JobState::Spooled);
    EXPECT_FALSE(first->Record.SpoolerJob); // not yet handed over
    // The queue's own name is a printer as well, the role's queue only.
    ASSERT_TRUE(jobs_->Submit("labels", "label.1", "^XA^XZ", "Label"));

    ASSERT_TRUE(Eventually([&] { return stateOf("visit-1") == JobState::Printed; }));
    ASSERT_TRUE(Eventually([&] { return stateOf("label.1") == JobState::Printed; }));
    auto spooled = spooler_->Jobs();
    ASSERT_EQ(spooled.size(), 2u);
    auto receipt = spooled[0].Queue == kReceiptQueue ? spooled[0] : spooled[1];
    EXPECT_EQ(receipt.Data, all);
    EXPECT_EQ(receipt.DocumentName, "Receipt");
    EXPECT_EQ(jobs_->Find("visit-1")->SpoolerJob, receipt.Id);
}

TEST_F(JobsTest, TheSameIdAgainGivesTheFirstJobAndPrintsNothing)
{
    ASSERT_TRUE(jobs_->Submit("receipt", "click", "first", "R"));
    ASSERT_TRUE(Eventually([&] { return stateOf("click") == JobState::Printed; }));
    for (const char* printer : {"receipt", "label", "nowhere"}) {
        auto again = jobs_->Submit(printer, "click", "second", "R");
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->Repeated);
        EXPECT_EQ(again->Record.Bytes, 5u);
        EXPECT_EQ(again->Record.State, JobState::Printed);
    }
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(spooler_->Jobs().size(), 1u);
    EXPECT_EQ(spooler_->Jobs()[0].Data, "first");
}

TEST_F(JobsTest, RefusalsSayWhyAndPrintNothing)
{
    struct Case {
        const char* printer;
        std::string jobId;
        std::size_t size;
        Errc fault;
    };
    const Case cases[] = {
        {"receipt", "", 1, Errc::BadJobId},
        {"receipt", std::string(65, 'a'), 1, Errc::BadJobId},
        {"receipt", "a b", 1, Errc::BadJobId},
        {"receipt", "a/b", 1, Errc::BadJobId},
        {"receipt", ".", 1, Errc::BadJobId},
        {"receipt", "..", 1, Errc::BadJobId},
        {"receipt", "ä", 1, Errc::BadJobId},
        {"Receipt", "j1", 1, Errc::NotConfigured},
        {"some other queue", "j2", 1, Errc::NotConfigured},
        {"", "j3", 1, Errc::NotConfigured},
        {"receipt", "j4", 512 * 1024 + 1, Errc::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobId + " to " + c.printer);
        auto r = jobs_->Submit(c.printer, c.jobId, std::string(c.size, 'x'), "R");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Code(), make_error_code(c.fault)) << r.error().Message();
        EXPECT_FALSE(jobs_->Find(c.jobId)); // the id stays free
    }
    EXPECT_TRUE(jobs_->Submit("receipt", std::string(64, 'a'), std::string(512 * 1024, 'x'), "R"));

    // A role left out, and a role with a network address only.
    Roles partial;
    partial.Label = role(RoleKind::Label, "", "10.0.0.9:9100");
    Jobs other(spooler_, partial);
    for (const char* printer : {"receipt", "label", "labels", kReceiptQueue.c_str()}) {
        auto r = other.Submit(printer, "j", "x", "R");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Code(), make_error_code(Errc::NotConfigured)) << printer;
    }
    ASSERT_TRUE(Eventually([&] { return spooler_->Jobs().size() == 1; }));
}

TEST_F(JobsTest, AMissingQueueIsRefusedOnceListed)
{
    spooler_->SetQueues({queue("labels", Flag::Paused)});
    ASSERT_TRUE(jobs_->ListQueues());
    auto r = jobs_->Submit("receipt", "j1", "x", "R");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), make_error_code(Errc::QueueMissing));
    EXPECT_NE(r.error().Message().find("Kassendrucker Süd"), std::string::npos) << r.error().Message();

    QueueState receipt = jobs_->RoleQueue(RoleKind::Receipt);
    EXPECT_TRUE(receipt.Listed);
    EXPECT_FALSE(receipt.Exists);
    QueueState label = jobs_->RoleQueue(RoleKind::Label);
    EXPECT_TRUE(label.Exists);
    EXPECT_TRUE(label.Paused);

    // The watcher sees the queue come back without a call.
    spooler_->SetQueues({queue(kReceiptQueue, Flag::Offline), queue("labels")});
    ASSERT_TRUE(Eventually([&] { return jobs_->RoleQueue(RoleKind::Receipt).Exists; }));
    EXPECT_TRUE(jobs_->RoleQueue(RoleKind::Receipt).Offline);
    EXPECT_TRUE(jobs_->Submit("receipt", "j1", "x", "R"));

    // A spooler that cannot list says nothing: the states are unknown again.
    spooler_->FailList("the spooler is not running");
    ASSERT_TRUE(Eventually([&] { return !jobs_->RoleQueue(RoleKind::Receipt).Listed; }));
}

TEST_F(JobsTest, AHungQueueHoldsUpItsOwnJobsOnlyAndWaitsForSixteenAtMost)
{
    spooler_->Hold(kReceiptQueue, true);
    ASSERT_TRUE(jobs_->Submit("receipt", "taken", "x", "R"));
    ASSERT_TRUE(Eventually([&] { return spooler_->Begun() == 1; })); // the worker is inside the spooler
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(jobs_->Submit("receipt", "wait-" + std::to_string(i), "x", "R")) << i;
    auto full = jobs_->Submit("receipt", "one-too-many", "x", "R");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Code(), make_error_code(Errc::QueueFull));
    EXPECT_TRUE(jobs_->Submit("receipt", "wait-3", "x", "R")->Repeated); // a known id is no new job

    ASSERT_TRUE(jobs_->Submit("label", "label-while-held", "y", "L"));
    ASSERT_TRUE(Eventually([&] { return stateOf("label-while-held") == JobState::Printed; }));
    EXPECT_EQ(stateOf("wait-15"), JobState::Spooled);

    spooler_->Hold(kReceiptQueue, false);
    ASSERT_TRUE(Eventually([&] { return stateOf("wait-15") == JobState::Printed; }));
    EXPECT_EQ(spooler_->Jobs().size(), 18u);
    EXPECT_TRUE(jobs_->Submit("receipt", "one-too-many", "x", "R"));
}

TEST_F(JobsTest, AJobTheSpoolerRefusesIsAnErrorWithItsText)
{
    spooler_->FailSubmit("printer \"labels\" does not accept jobs");
    ASSERT_TRUE(jobs_->Submit("label", "refused", "x", "L"));
    ASSERT_TRUE(Eventually([&] { return stateOf("refused") == JobState::Error; }));
    EXPECT_EQ(jobs_->Find("refused")->Error, "printer \"labels\" does not accept jobs");
    EXPECT_FALSE(jobs_->Find("refused")->SpoolerJob);
}

TEST_F(JobsTest, TheLastHundredJobsAreKept)
{
    for (std::size_t i = 0; i < 101; ++i) {
        std::string id = "j";
        id += std::to_string(i); // "j" + to_string(i) trips mingw g++ 12's -Wrestrict (a known false alarm)
        ASSERT_TRUE(jobs_->Submit("label", id, "x", "L"));
        ASSERT_TRUE(Eventually([&] { return spooler_->Jobs().size() == i + 1; })); // never more than 16 wait
    }
    EXPECT_FALSE(jobs_->Find("j0"));
    EXPECT_TRUE(jobs_->Find("j1"));
    EXPECT_TRUE(jobs_->Find("j100"));
    // A forgotten id is a new job again.
    EXPECT_FALSE(jobs_->Submit("label", "j0", "x", "L")->Repeated);
}

TEST_F(JobsTest, TheLogNamesJobQueueAndSizeNeverTheContent)
{
    platform::testing::LogCapture log;
    ASSERT_TRUE(log.Ok());
    ASSERT_TRUE(jobs_->Submit("receipt", "visit-42", "Patient: Jane Roe", "Receipt"));
    ASSERT_TRUE(Eventually([&] { return log.Text().find("visit-42") != std::string::npos; }));
    std::string text = log.Text();
    EXPECT_NE(text.find("print job \"visit-42\" to queue \"Kassendrucker Süd\": 17 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("Jane"), std::string::npos) << text;
}

// The listing of a spooler that hangs: every caller is answered from the
// last listing once its wait is over, and the spooler is asked for one
// listing at a time however many callers come.
// What a wait without a waiting thread got, and how often it was answered.
struct Answer {
    std::mutex mu;
    int calls = 0;
    std::optional<Job> job;

    static std::function<void(std::optional<Job>)> To(const std::shared_ptr<Answer>& answer)
    {
        return [answer](std::optional<Job> job) {
            std::lock_guard lock(answer->mu);
            ++answer->calls;
            answer->job = std::move(job);
        };
    }
    int Calls()
    {
        std::lock_guard lock(mu);
        return calls;
    }
};

// Each wait is answered once, with what the blocking wait gives: the job
// once the spooler took it, once it failed, or as it is when the time is
// up; nothing for an unknown id. A wait still open when the store ends gets
// the job as it is.
TEST_F(JobsTest, AWaitForAHandOverIsAnsweredOnceWithWhatTheBlockingWaitGives)
{
    const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
    const auto never = std::chrono::steady_clock::now() + 10min;
    auto wait = [&](const std::string& id, std::chrono::steady_clock::time_point deadline) {
        auto answer = std::make_shared<Answer>();
        jobs_->WhenHandedOver(id, deadline, Answer::To(answer));
        return answer;
    };
    auto answered = [](const std::shared_ptr<Answer>& answer) {
        return Eventually([&] { return answer->Calls() > 0; });
    };

    spooler_->Hold(kReceiptQueue, true);
    ASSERT_TRUE(jobs_->Submit("receipt", "held", "x", "R"));
    ASSERT_TRUE(Eventually([&] { return spooler_->Begun() == 1; }));
    std::vector<std::shared_ptr<Answer>> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.push_back(wait("held", never));

    auto timedOut = wait("held", soon());
    ASSERT_TRUE(answered(timedOut));
    auto blocking = jobs_->WaitHandedOver("held", soon());
    ASSERT_TRUE(timedOut->job && blocking);
    EXPECT_EQ(timedOut->job->State, blocking->State);
    EXPECT_FALSE(timedOut->job->SpoolerJob);

    spooler_->FailSubmit("printer \"labels\" does not accept jobs");
    ASSERT_TRUE(jobs_->Submit("label", "refused", "x", "L"));
    auto refused = wait("refused", never);
    ASSERT_TRUE(answered(refused));
    ASSERT_TRUE(refused->job);
    EXPECT_EQ(refused->job->State, JobState::Error);
    EXPECT_EQ(refused->job->Error, "printer \"labels\" does not accept jobs");
    spooler_->FailSubmit(std::nullopt);

    auto unknown = wait("no-such-job", never);
    ASSERT_TRUE(answered(unknown));
    EXPECT_FALSE(unknown->job);

    spooler_->Hold(kReceiptQueue, false);
    for (auto& answer : waiting) {
        ASSERT_TRUE(answered(answer));
        ASSERT_TRUE(answer->job);
        EXPECT_TRUE(answer->job->SpoolerJob);
        EXPECT_TRUE(HandedOver(*answer->job));
    }

    spooler_->Hold(kReceiptQueue, true);
    const int begun = spooler_->Begun();
    ASSERT_TRUE(jobs_->Submit("receipt", "at-the-end", "x", "R"));
    auto atTheEnd = wait("at-the-end", never);
    // The held spooler call ends once the store asks its worker to stop.
    std::jthread release([&] {
        Eventually([&] { return spooler_->Begun() == begun + 1; });
        spooler_->Hold(kReceiptQueue, false);
    });
    jobs_.reset();
    EXPECT_EQ(atTheEnd->Calls(), 1);
    ASSERT_TRUE(atTheEnd->job);
    EXPECT_EQ(atTheEnd->job->Id, "at-the-end");

    for (const auto& answer : waiting)
        EXPECT_EQ(answer->Calls(), 1);
    for (const auto& answer : {timedOut, refused, unknown})
        EXPECT_EQ(answer->Calls(), 1);
}

TEST(JobsListing, AHungSpoolerIsListedOnceAtATimeAndCallersGetTheLastListing)
{
    auto spooler = std::make_shared<testing::FakeSpooler>(std::vector{queue(kReceiptQueue)});
    JobsSettings settings;
    settings.ListWait = 50ms;
    Jobs jobs(spooler, twoRoles(), settings);
    // Let go before the store ends: its end waits for the watcher.
    struct Release {
        testing::FakeSpooler& Held;
        ~Release() { Held.HoldListing(false); }
    } release{*spooler};
    ASSERT_TRUE(Eventually([&] {
        auto listed = jobs.ListQueues();
        return listed && listed->Fresh && listed->Queues.size() == 1;
    }));

    spooler->HoldListing(true);
    std::atomic<int> stale = 0;
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 8; ++i)
            callers.emplace_back([&] {
                auto listed = jobs.ListQueues();
                if (listed && !listed->Fresh && listed->Queues.size() == 1)
                    ++stale;
            });
    }
    EXPECT_EQ(stale, 8);
    EXPECT_EQ(spooler->MostListingsAtOnce(), 1);
    EXPECT_TRUE(jobs.RoleQueue(RoleKind::Receipt).Exists);

    spooler->HoldListing(false);
    EXPECT_TRUE(Eventually([&] {
        auto listed = jobs.ListQueues();
        return listed && listed->Fresh;
    }));
}

} // namespace
} // namespace korvex::printing
