#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/printing/destination.h"
#include "core/printing/roles.h"
#include "core/rawport/rawport.h"

namespace korvex::printing {

// A network printer's raw port. Its worker runs from the start, since the
// devices show the printer's status before any job: it alone talks to the
// printer, as many such printers serve one connection at a time, sending
// the jobs and asking the printer's own status between them (every
// PollPeriod while the printer holds a job, every PrinterPeriod when
// idle). A sent job's state is what the printer says of itself, until it
// is printed or FollowTime has passed. Thread-safe.
class NetworkPrinter final : public Destination {
public:
    // The role's address, already checked by the roles file's reader.
    NetworkPrinter(std::shared_ptr<rawport::RawPort> port, const Role& role, JobStore& store,
                   const JobsSettings& settings);
    ~NetworkPrinter() override;

    std::optional<rawport::PrinterStatus> PrinterStatus() const override;

private:
    struct AtPrinter {
        std::string JobId;
        std::chrono::steady_clock::time_point HandedAt;
    };

    void handOver(PendingJob job) override;
    std::chrono::milliseconds idle() override;

    const std::shared_ptr<rawport::RawPort> port_;
    const rawport::Address address_;
    const rawport::StatusLanguage asks_;
    std::vector<AtPrinter> atPrinter_; // the worker's alone: sent, not yet said printed
    mutable std::mutex mu_;            // guards status_
    std::optional<rawport::PrinterStatus> status_;
};

} // namespace korvex::printing
