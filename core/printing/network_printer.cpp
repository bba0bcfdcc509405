#include "core/printing/network_printer.h"

#include <utility>

#include "base/text.h"
#include "platform/log.h"

namespace korvex::printing {

namespace {

// Every language a role may have has its status query.
rawport::StatusLanguage statusLanguage(Language language)
{
    switch (language) {
    case Language::EscPos: return rawport::StatusLanguage::EscPos;
    case Language::Zpl: return rawport::StatusLanguage::Zpl;
    case Language::Tspl: return rawport::StatusLanguage::Tspl;
    }
    return rawport::StatusLanguage::EscPos;
}

// A sent job's state from what its printer says now. A printer that tells
// nothing (unreachable now, or an answer that does not read) has the bytes,
// and nothing says it did not print them.
JobState fromPrinter(const rawport::PrinterStatus& status)
{
    if (!status.Reachable || !status.Readable || status.Ready())
        return JobState::Printed;
    if (status.PaperOut)
        return JobState::PaperOut;
    if (status.Error || status.RibbonOut)
        return JobState::Error;
    return JobState::Offline; // cover open, paused, offline: it prints once that ends
}

} // namespace

NetworkPrinter::NetworkPrinter(std::shared_ptr<rawport::RawPort> port, const Role& role, JobStore& store,
                               const JobsSettings& settings)
    : Destination(role.Address, store, settings),
      port_(std::move(port)),
      address_(rawport::ParseAddress(role.Address).value_or(rawport::Address{})),
      asks_(statusLanguage(role.Lang))
{
    start();
}

NetworkPrinter::~NetworkPrinter() { end(); }

std::optional<rawport::PrinterStatus> NetworkPrinter::PrinterStatus() const
{
    std::lock_guard lock(mu_);
    return status_;
}

void NetworkPrinter::handOver(PendingJob job)
{
    auto sent = port_->Send(address_, job.Bytes);
    // The job's size and where it went, never its content: receipts carry
    // patient data.
    std::string line = "print job " + base::Quote(job.Id) + " to printer " + base::Quote(target_) + ": " +
                       std::to_string(job.Bytes.size()) + " bytes, ";
    if (!sent) {
        platform::log::Print(line + "refused: " + sent.error().Message(), platform::log::Level::Warning);
        store_.Update(job.Id, [&](Job& record) {
            record.State = JobState::Error;
            record.Error = sent.error().Message();
        });
        return;
    }
    platform::log::Print(line + "sent");
    // The printer has the bytes; what it makes of them its status tells,
    // once it is asked.
    if (store_.Update(job.Id, [](Job& record) { record.Sent = true; }))
        atPrinter_.push_back({std::move(job.Id), std::chrono::steady_clock::now()});
}

std::chrono::milliseconds NetworkPrinter::idle()
{
    rawport::PrinterStatus status = rawport::QueryStatus(*port_, address_, asks_);
    {
        std::lock_guard lock(mu_);
        if (!status_ || status_->State() != status.State()) {
            std::string line = "printer " + base::Quote(target_) + ": " + std::string(status.State());
            if (!status.Detail.empty())
                line += " (" + status.Detail + ")";
            platform::log::Print(line, status.Ready() ? platform::log::Level::Info : platform::log::Level::Warning);
        }
        status_ = status;
    }
    const JobState state = fromPrinter(status);
    const auto now = std::chrono::steady_clock::now();
    // Followed until printed, or for at most the follow time.
    std::erase_if(atPrinter_, [&](const AtPrinter& job) {
        return !store_.Update(job.JobId, [&](Job& record) { record.State = state; }) || state == JobState::Printed ||
               now - job.HandedAt >= settings_.FollowTime;
    });
    // Asked often while the printer holds a job, seldom when idle.
    return atPrinter_.empty() ? settings_.PrinterPeriod : settings_.PollPeriod;
}

} // namespace korvex::printing
