#include "core/printing/spooler_queue.h"

#include <utility>

#include "base/text.h"
#include "platform/log.h"

namespace korvex::printing {

SpoolerQueue::SpoolerQueue(std::shared_ptr<platform::Spooler> spooler, std::string queue, JobStore& store,
                           const JobsSettings& settings)
    : Destination(std::move(queue), store, settings), spooler_(std::move(spooler))
{ }

SpoolerQueue::~SpoolerQueue() { end(); }

void SpoolerQueue::handOver(PendingJob job)
{
    auto spooled = spooler_->Submit(target_, job.DocumentName, job.Bytes);
    // The job's size and where it went, never its content: receipts carry
    // patient data.
    std::string line = "print job " + base::Quote(job.Id) + " to queue " + base::Quote(target_) + ": " +
                       std::to_string(job.Bytes.size()) + " bytes, ";
    if (!spooled) {
        platform::log::Print(line + "refused: " + spooled.error().Message(), platform::log::Level::Warning);
        store_.Update(job.Id, [&](Job& record) {
            record.State = JobState::Error;
            record.Error = spooled.error().Message();
        });
        return;
    }
    platform::log::Print(line + "spooler job " + std::to_string(*spooled));
    if (store_.Update(job.Id, [&](Job& record) { record.SpoolerJob = *spooled; }))
        followed_.push_back({std::move(job.Id), *spooled, std::chrono::steady_clock::now()});
}

std::chrono::milliseconds SpoolerQueue::idle()
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(followed_, [&](const Followed& f) {
        if (now - f.HandedAt >= settings_.FollowTime)
            return true;
        auto state = spooler_->JobState(target_, f.SpoolerJob);
        if (!state)
            return false;
        // A job the store no longer keeps is followed no more.
        return !store_.Update(f.JobId, [&](Job& record) { record.State = *state; }) || Settled(*state);
    });
    return settings_.PollPeriod;
}

} // namespace korvex::printing
