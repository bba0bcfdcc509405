#include <memory>

#include <gtest/gtest.h>

#include "core/printing/device.h"
#include "core/printing/fake_spooler.h"

namespace korvex::printing {
namespace {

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
        auto spooler = std::make_shared<fake::Spooler>();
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

} // namespace
} // namespace korvex::printing
