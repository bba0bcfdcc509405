#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/printing/testing/eventually.h"
#include "core/printing/testing/fake_spooler.h"
#include "core/rawport/testing/fake_raw_port.h"
#include "plugins/printers/queue_device.h"

namespace korvex::printers {
namespace {

using namespace std::chrono_literals;
using printing::Jobs;
using printing::JobsSettings;
using printing::JobState;
using printing::JobStateName;
using printing::Language;
using printing::LanguageName;
using printing::RoleKind;
using printing::Roles;

// Stands for the simulated device that a role's printer replaces.
class Simulated : public plugin::Plugin {
public:
    base::Expected<plugin::CaptureResult> Capture(const plugin::Context&, const plugin::Params*) override
    {
        return plugin::CaptureResult{{'o', 'k'}, "text/plain", std::nullopt};
    }
    base::Expected<bool> Detect(const plugin::Context&) override { return true; }
    std::string_view Name() const override { return "thermal-receipt-printer"; }
    plugin::StatusReport Status(const plugin::Context&) override { return {{true, "ready", "", {}}, std::nullopt}; }
    std::string_view Type() const override { return "printer/thermal"; }
};

TEST(QueueDevice, ShowsTheQueueAsTheSpoolerListsIt)
{
    struct Case {
        bool listed, exists, offline, paused, error;
        bool connected;
        const char* state;
    };
    const Case cases[] = {
        {false, false, false, false, false, false, "offline"}, {true, false, false, false, false, false, "offline"},
        {true, true, false, false, false, true, "ready"},      {true, true, true, false, false, true, "offline"},
        {true, true, false, true, false, true, "paused"},      {true, true, false, false, true, true, "error"},
        {true, true, false, true, true, true, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        auto spooler = std::make_shared<printing::testing::FakeSpooler>();
        if (c.listed) {
            std::vector<platform::PrintQueue> queues(1);
            queues[0].Name = c.exists ? "Bon" : "Other";
            queues[0].Offline = c.offline;
            queues[0].Paused = c.paused;
            queues[0].Error = c.error;
            spooler->SetQueues(queues);
        } else {
            spooler->FailList("not running");
        }
        Roles roles;
        roles.Receipt.emplace();
        roles.Receipt->Queue = "Bon";
        auto jobs = std::make_shared<Jobs>(spooler, roles);
        (void)jobs->ListQueues();
        auto simulated = std::make_shared<Simulated>();
        QueueDevice device(simulated, jobs, RoleKind::Receipt);

        auto report = device.Status(plugin::Context::Background());
        EXPECT_EQ(report.Status.Connected, c.connected);
        EXPECT_EQ(report.Status.State, c.state);
        EXPECT_EQ(*device.Detect(plugin::Context::Background()), c.connected);
        // The simulated device's own texts, so the health cache sees the same device.
        EXPECT_EQ(device.Name().data(), simulated->Name().data());
        EXPECT_EQ(device.Type().data(), simulated->Type().data());
        EXPECT_EQ(device.Capture(plugin::Context::Background(), nullptr)->MimeType, "text/plain");
    }
}

using korvex::printing::testing::Eventually;

std::string zplStatus(char paperOut, char paused, char headUp, char ribbonOut)
{
    return std::string("\x02") + "030," + paperOut + "," + paused + ",1245,000,0,0,0,000,0,0,0\x03\r\n" +
           "\x02"
           "001,0," +
           headUp + "," + ribbonOut +
           ",0,2,6,0,00000000,1,000\x03\r\n\x02"
           "1234,0\x03\r\n";
}

// A network printer's own status, through the role's device and the state
// of a job sent to it: what the printer says, not what a spooler guesses.
TEST(QueueDevice, ShowsWhatANetworkPrinterSaysOfItself)
{
    const std::string kAt = "10.0.0.5:9100";
    struct Case {
        Language language;
        std::string answer; // empty: the failure instead
        rawport::Failure failure;
        bool connected;
        const char* state;
        JobState job;
    };
    using F = rawport::Failure;
    const Case cases[] = {
        {Language::EscPos, "\x12\x12\x12", {}, true, "ready", JobState::Printed},
        {Language::EscPos, "\x12\x12\x1e", {}, true, "paper-near-end", JobState::Printed},
        {Language::EscPos, "\x1a\x32\x72", {}, true, "paper-out", JobState::PaperOut},
        {Language::EscPos, "\x1a\x16\x12", {}, true, "cover-open", JobState::Offline},
        {Language::EscPos, "\x1a\x52\x12", {}, true, "error", JobState::Error},
        {Language::EscPos, "??", {}, true, "unreadable", JobState::Printed},
        {Language::Zpl, zplStatus('0', '0', '0', '0'), {}, true, "ready", JobState::Printed},
        {Language::Zpl, zplStatus('1', '0', '0', '0'), {}, true, "paper-out", JobState::PaperOut},
        {Language::Zpl, zplStatus('0', '1', '0', '0'), {}, true, "paused", JobState::Offline},
        {Language::Zpl, zplStatus('0', '0', '0', '1'), {}, true, "ribbon-out", JobState::Error},
        // It answers, but not as a ZPL printer does, or stops short: there
        // is a printer, and it is not the one the role says.
        {Language::Zpl, "\x12\x12\x12", {}, true, "unreadable", JobState::Printed},
        {Language::Zpl, zplStatus('0', '0', '0', '0').substr(0, 40), {}, true, "unreadable", JobState::Printed},
        {Language::Tspl, std::string(1, '\0'), {}, true, "ready", JobState::Printed},
        {Language::Tspl, "\x04", {}, true, "paper-out", JobState::PaperOut},
        {Language::Tspl, "\x01", {}, true, "cover-open", JobState::Offline},
        {Language::Tspl, "\x08", {}, true, "ribbon-out", JobState::Error},
        {Language::Tspl, "\x10", {}, true, "paused", JobState::Offline},
        {Language::Tspl, "\x12\x12\x12", {}, true, "unreadable", JobState::Printed},
        {Language::EscPos, "", F::Unreachable, false, "unreachable", JobState::Error},
        {Language::Zpl, "", F::NoAnswer, false, "unreachable", JobState::Error},
        {Language::Tspl, "", F::Closed, false, "unreachable", JobState::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(LanguageName(c.language)) + " " + c.state);
        auto port = std::make_shared<rawport::testing::FakeRawPort>();
        if (c.answer.empty())
            port->SetFailure(kAt, c.failure);
        else
            port->SetAnswer(kAt, c.answer);
        Roles roles;
        roles.Label.emplace();
        roles.Label->Kind = RoleKind::Label;
        roles.Label->Address = kAt;
        roles.Label->Lang = c.language;
        auto jobs = std::make_shared<Jobs>(nullptr, roles, JobsSettings{.PollPeriod = 2ms, .PrinterPeriod = 5ms}, port);
        QueueDevice device(std::make_shared<Simulated>(), jobs, RoleKind::Label);
        ASSERT_TRUE(Eventually([&] { return device.Status(plugin::Context::Background()).Status.State != "unknown"; }));

        auto report = device.Status(plugin::Context::Background());
        EXPECT_EQ(report.Status.Connected, c.connected);
        EXPECT_EQ(report.Status.State, c.state);
        EXPECT_EQ(*device.Detect(plugin::Context::Background()), c.connected);

        ASSERT_TRUE(jobs->Submit("label", "j", {'^', 'X', 'A'}, "Label"));
        ASSERT_TRUE(Eventually([&] { return jobs->Find("j")->State == c.job; }))
            << JobStateName(jobs->Find("j")->State);
        EXPECT_EQ(jobs->Find("j")->Queue, kAt);
        EXPECT_EQ(jobs->Find("j")->SpoolerJob, std::nullopt);
        if (c.answer.empty()) {
            EXPECT_NE(jobs->Find("j")->Error.find(kAt), std::string::npos) << jobs->Find("j")->Error;
        } else {
            // The job's bytes, whole, and each question in the language's
            // own words.
            EXPECT_EQ(port->Sent(kAt), std::vector<std::string>{"^XA"});
            const std::string query[] = {"\x10\x04\x01\x10\x04\x02\x10\x04\x04", "~HS", "\x1b!?"};
            for (const auto& q : port->Queries(kAt))
                EXPECT_EQ(q, query[static_cast<int>(c.language)]);
        }
    }
}

// A role with a queue beside its address prints to the address, and says
// what the printer says; the queue's state, which the system's other
// programs print through, is said beside it.
TEST(QueueDevice, ARoleWithAQueueBesideItsAddressSaysBoth)
{
    const std::string kAt = "10.0.0.6:9100";
    struct Case {
        bool listed, paused;
        const char* queue;
    };
    for (const Case& c :
         {Case{true, true, "paused"}, Case{true, false, "ready"}, Case{false, false, "not installed"}}) {
        SCOPED_TRACE(c.queue);
        auto spooler = std::make_shared<printing::testing::FakeSpooler>();
        std::vector<platform::PrintQueue> queues(1);
        queues[0].Name = c.listed ? "Bon" : "Other";
        queues[0].Paused = c.paused;
        spooler->SetQueues(queues);
        auto port = std::make_shared<rawport::testing::FakeRawPort>();
        port->SetAnswer(kAt, "\x12\x12\x1e");
        Roles roles;
        roles.Receipt.emplace();
        roles.Receipt->Queue = "Bon";
        roles.Receipt->Address = kAt;
        auto jobs = std::make_shared<Jobs>(spooler, roles, JobsSettings{.PollPeriod = 2ms, .PrinterPeriod = 5ms}, port);
        (void)jobs->ListQueues();
        QueueDevice device(std::make_shared<Simulated>(), jobs, RoleKind::Receipt);
        ASSERT_TRUE(Eventually([&] { return device.Status(plugin::Context::Background()).Status.State != "unknown"; }));
        auto report = device.Status(plugin::Context::Background());
        EXPECT_EQ(report.Status.State, "paper-near-end");
        EXPECT_EQ(report.Status.Details,
                  std::string("Network printer, as it reports itself; its print queue: ") + c.queue);
    }
}

// Nobody needs to list the queues for the queue beside an address to show:
// the watcher lists it as it does a queue that prints.
TEST(QueueDevice, TheQueueBesideAnAddressIsWatchedUnasked)
{
    const std::string kAt = "10.0.0.6:9100";
    auto spooler = std::make_shared<printing::testing::FakeSpooler>();
    std::vector<platform::PrintQueue> queues(1);
    queues[0].Name = "Bon";
    queues[0].Paused = true;
    spooler->SetQueues(queues);
    auto port = std::make_shared<rawport::testing::FakeRawPort>();
    port->SetAnswer(kAt, "\x12\x12\x12");
    Roles roles;
    roles.Receipt.emplace();
    roles.Receipt->Queue = "Bon";
    roles.Receipt->Address = kAt;
    auto jobs = std::make_shared<Jobs>(spooler, roles,
                                       JobsSettings{.PollPeriod = 2ms, .QueuePeriod = 5ms, .PrinterPeriod = 5ms}, port);
    QueueDevice device(std::make_shared<Simulated>(), jobs, RoleKind::Receipt);
    EXPECT_TRUE(Eventually([&] {
        return device.Status(plugin::Context::Background()).Status.Details ==
               "Network printer, as it reports itself; its print queue: paused";
    })) << device.Status(plugin::Context::Background()).Status.Details;
}

} // namespace
} // namespace korvex::printers
