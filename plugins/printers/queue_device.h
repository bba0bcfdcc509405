#pragma once

#include <memory>

#include "core/plugin/plugin.h"
#include "core/printing/jobs.h"

namespace korvex::printers {

// A configured role's printer as a device: the simulated device's name,
// type and captures (the device test endpoints stay as they are), with the
// state of the role's queue as the spooler last said it, or for a network
// printer what the printer last said of itself. Status reads what was last
// said only: it never waits for the spooler or the printer. Thread-safe.
class QueueDevice : public plugin::Plugin {
public:
    QueueDevice(std::shared_ptr<plugin::Plugin> simulated, std::shared_ptr<const printing::Jobs> jobs,
                printing::RoleKind role)
        : simulated_(std::move(simulated)), jobs_(std::move(jobs)), role_(role)
    { }

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override
    {
        return simulated_->Capture(ctx, params);
    }
    // True while the role's queue exists, or the network printer answers.
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string_view Name() const override { return simulated_->Name(); }
    // Connected when the queue exists; "ready", "offline", "paused" or
    // "error" as the spooler lists it; "offline" before the first listing.
    // A network printer: connected while it answers; its own state
    // (rawport::PrinterStatus::State), "unknown" before it was first asked;
    // a queue beside its address has its state said in the details.
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string_view Type() const override { return simulated_->Type(); }

private:
    const std::shared_ptr<plugin::Plugin> simulated_;
    const std::shared_ptr<const printing::Jobs> jobs_;
    const printing::RoleKind role_;
};

} // namespace korvex::printers
