#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/printing/destination.h"
#include "platform/spooler.h"

namespace korvex::printing {

// A queue of the system's spooler: its worker hands each job to the
// spooler, then asks the spooler the job's state every PollPeriod until it
// is settled or FollowTime has passed. The worker starts with the first
// job. Thread-safe.
class SpoolerQueue final : public Destination {
public:
    SpoolerQueue(std::shared_ptr<platform::Spooler> spooler, std::string queue, JobStore& store,
                 const JobsSettings& settings);
    ~SpoolerQueue() override;

private:
    struct Followed {
        std::string JobId;
        std::uint32_t SpoolerJob = 0;
        std::chrono::steady_clock::time_point HandedAt;
    };

    void handOver(PendingJob job) override;
    std::chrono::milliseconds idle() override;

    const std::shared_ptr<platform::Spooler> spooler_;
    std::vector<Followed> followed_; // the worker's alone
};

} // namespace korvex::printing
