#include "core/printing/destination.h"

#include <utility>

#include "core/printing/errors.h"

namespace korvex::printing {

Destination::Destination(std::string target, JobStore& store, const JobsSettings& settings)
    : target_(std::move(target)), store_(store), settings_(settings)
{ }

Destination::~Destination() { end(); }

bool Destination::HasRoom() const
{
    std::lock_guard lock(mu_);
    return waiting_.size() < settings_.MaxWaiting;
}

base::Result Destination::Submit(PendingJob job)
{
    std::lock_guard lock(mu_);
    if (waiting_.size() >= settings_.MaxWaiting)
        return base::Fail(
            base::Error(std::to_string(settings_.MaxWaiting) + " jobs are waiting already", Errc::QueueFull));
    waiting_.push_back(std::move(job));
    if (!worker_.joinable() && !stopping_)
        worker_ = std::jthread([this] { work(); });
    wake_.notify_one();
    return {};
}

void Destination::start()
{
    std::lock_guard lock(mu_);
    if (!worker_.joinable() && !stopping_)
        worker_ = std::jthread([this] { work(); });
}

void Destination::Stop()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void Destination::end()
{
    Stop();
    worker_ = {};
}

void Destination::work()
{
    auto period = std::chrono::milliseconds(0);
    for (;;) {
        std::optional<PendingJob> job;
        {
            std::unique_lock lock(mu_);
            wake_.wait_for(lock, period, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_)
                return;
            if (!waiting_.empty()) {
                job = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        if (job) {
            store_.Taken(job->Id);
            handOver(std::move(*job));
            period = std::chrono::milliseconds(0);
        } else {
            period = idle();
        }
    }
}

} // namespace korvex::printing
