#pragma once

// A print job as the API shows it: its id, where it went, and its state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spooler.h"

namespace korvex::printing {

// A job's state: what the spooler says of it, or for a network printer what
// the printer says of itself, in the same terms. One enum for both, the
// spooler's, which sits below printing.
using JobState = platform::SpoolJobState;

// The state as the API names it ("spooled", "printing", ...).
std::string_view JobStateName(JobState state);

// States after which nothing more is said of a job.
bool Settled(JobState state);

// True for 1 to 64 of A-Z a-z 0-9 "." "_" "-", but "." and "..".
bool ValidJobId(std::string_view jobId);

struct Job {
    std::string Id;
    std::string Queue; // the spooler's queue, or the network printer's address as the roles file writes it
    std::size_t Bytes = 0;
    // Spooled both while the job waits for its worker and once the spooler
    // holds it; SpoolerJob (or Sent) tells the two apart.
    JobState State = JobState::Spooled;
    std::optional<std::uint32_t> SpoolerJob; // the spooler's own id, once it took the job
    bool Sent = false;                       // a network printer took the job's bytes
    std::string Error;                       // why the spooler or the printer refused it, if it did
};

// The job is out of the bridge's hands: the spooler holds it, or a network
// printer took its bytes and has said what it makes of them.
bool HandedOver(const Job& job);

} // namespace korvex::printing
