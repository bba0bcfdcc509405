#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/printing/jobs.h"
#include "core/printing/testing/eventually.h"
#include "core/rawport/testing/fake_raw_port.h"

namespace korvex::printing {
namespace {

using namespace std::chrono_literals;

using korvex::printing::testing::Eventually;

// A job held by the printer is followed until the printer prints it.
TEST(NetworkPrinter, AJobHeldByThePrinterPrintsOnceThePaperIsBack)
{
    const std::string kAt = "[fe80::7]:9100";
    auto port = std::make_shared<rawport::testing::FakeRawPort>();
    port->SetAnswer(kAt, "\x1a\x32\x72");
    Roles roles;
    roles.Receipt.emplace();
    roles.Receipt->Address = kAt;
    auto jobs = std::make_shared<Jobs>(nullptr, roles, JobsSettings{.PollPeriod = 2ms, .PrinterPeriod = 5ms}, port);
    ASSERT_TRUE(jobs->Submit("receipt", "visit-7", {0x1b, 0x40}, "Receipt"));
    ASSERT_TRUE(Eventually([&] { return jobs->Find("visit-7")->State == JobState::PaperOut; }));
    port->SetAnswer(kAt, "\x12\x12\x12");
    ASSERT_TRUE(Eventually([&] { return jobs->Find("visit-7")->State == JobState::Printed; }));
    // Every question was DLE EOT 1, 2 and 4.
    for (const auto& query : port->Queries(kAt))
        EXPECT_EQ(query, "\x10\x04\x01\x10\x04\x02\x10\x04\x04");
}

} // namespace
} // namespace korvex::printing
