#include "platform/spooler.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace korvex::platform {

namespace {

// A state reason is a keyword with an optional severity suffix
// ("media-empty", "media-empty-error", "offline-report").
bool hasReason(std::span<const std::string> reasons, std::string_view keyword)
{
    return std::any_of(reasons.begin(), reasons.end(), [keyword](std::string_view r) {
        return r.starts_with(keyword) && (r.size() == keyword.size() || r[keyword.size()] == '-');
    });
}

// What keeps a job from printing, as far as the reasons say.
std::optional<SpoolJobState> blocked(std::span<const std::string> reasons)
{
    if (hasReason(reasons, "media-empty") || hasReason(reasons, "media-needed"))
        return SpoolJobState::PaperOut;
    if (hasReason(reasons, "offline"))
        return SpoolJobState::Offline;
    return std::nullopt;
}

} // namespace

base::Result RefuseEmptyJob(std::string_view data)
{
    if (data.empty())
        return base::Fail(
            base::Error("nothing to print: the job is empty", std::make_error_code(std::errc::invalid_argument)));
    return {};
}

SpoolJobState CupsJobState(int ippJobState, std::span<const std::string> reasons)
{
    switch (ippJobState) {
    case 3: // pending
    case 4: // held
        return blocked(reasons).value_or(SpoolJobState::Spooled);
    case 5: // processing
        return blocked(reasons).value_or(SpoolJobState::Printing);
    case 6: // stopped: processing stopped part-way, which someone must see to
        return blocked(reasons).value_or(SpoolJobState::Error);
    case 7: // canceled
        return SpoolJobState::Deleted;
    case 8: // aborted by the system
        return SpoolJobState::Error;
    case 9: // completed
        return hasReason(reasons, "job-completed-with-errors") ? SpoolJobState::Error : SpoolJobState::Printed;
    default: return SpoolJobState::Unknown;
    }
}

SpoolJobState WinspoolJobState(std::uint32_t status)
{
    using namespace winspool;
    // A printed job is often also being deleted from the queue: printed wins.
    if (status & (JobPrinted | JobComplete))
        return SpoolJobState::Printed;
    if (status & (JobDeleted | JobDeleting))
        return SpoolJobState::Deleted;
    if (status & JobPaperOut)
        return SpoolJobState::PaperOut;
    if (status & JobOffline)
        return SpoolJobState::Offline;
    if (status & (JobError | JobBlockedDevQ | JobUserIntervention))
        return SpoolJobState::Error;
    if (status & JobPrinting)
        return SpoolJobState::Printing;
    // Spooling, paused, restarting, or no bits at all: waiting in the queue.
    return SpoolJobState::Spooled;
}

} // namespace korvex::platform
