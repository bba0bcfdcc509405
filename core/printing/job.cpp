#include "core/printing/job.h"

#include <algorithm>

namespace korvex::printing {

std::string_view JobStateName(JobState state)
{
    switch (state) {
    case JobState::Spooled: return "spooled";
    case JobState::Printing: return "printing";
    case JobState::Printed: return "printed";
    case JobState::Error: return "error";
    case JobState::Offline: return "offline";
    case JobState::PaperOut: return "paper-out";
    case JobState::Deleted: return "deleted";
    case JobState::Unknown: return "unknown";
    }
    return "unknown";
}

bool Settled(JobState state)
{
    return state == JobState::Printed || state == JobState::Error || state == JobState::Deleted;
}

bool HandedOver(const Job& job) { return job.SpoolerJob || (job.Sent && job.State != JobState::Spooled); }

bool ValidJobId(std::string_view jobId)
{
    // "." and ".." are path segments: a job's address would be cleaned to
    // another one, and its state could never be read.
    if (jobId.empty() || jobId.size() > 64 || jobId == "." || jobId == "..")
        return false;
    return std::ranges::all_of(jobId, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

} // namespace korvex::printing
