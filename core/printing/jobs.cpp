#include "core/printing/jobs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "core/printing/network_printer.h"
#include "core/printing/spooler_queue.h"

namespace korvex::printing {

namespace {

constexpr std::array kRoles{RoleKind::Receipt, RoleKind::Label};

tl::unexpected<base::Error> fail(Errc code, std::string message)
{
    return base::Fail(base::Error(std::move(message), code));
}

// The key of a role's destination: its printer's address, or its queue.
std::string destinationKey(const Role& role)
{
    return role.Address.empty() ? "queue " + role.Queue : "address " + role.Address;
}

} // namespace

Jobs::Jobs(std::shared_ptr<platform::Spooler> spooler, Roles roles, JobsSettings settings,
           std::shared_ptr<rawport::RawPort> rawPort)
    : roles_(std::move(roles)), settings_(settings), store_(settings.KeptJobs)
{
    // Any role with a queue has it watched: one beside an address takes no
    // job of the bridge's, but its device shows the queue's state.
    bool watched = false;
    for (RoleKind kind : kRoles) {
        const auto& role = roles_.Get(kind);
        if (!role)
            continue;
        const std::string key = destinationKey(*role);
        watched = watched || !role->Queue.empty();
        if (destinations_.contains(key))
            continue;
        if (!role->Address.empty()) {
            if (rawPort)
                destinations_.emplace(key, std::make_unique<NetworkPrinter>(rawPort, *role, store_, settings_));
        } else if (!role->Queue.empty()) {
            if (spooler)
                destinations_.emplace(key, std::make_unique<SpoolerQueue>(spooler, role->Queue, store_, settings_));
        }
    }
    if (spooler)
        watcher_ = std::make_unique<QueueWatcher>(std::move(spooler), settings_,
                                                  watched ? QueueWatcher::Watch::Periodically
                                                          : QueueWatcher::Watch::OnRequest);
}

Jobs::~Jobs()
{
    // Every thread is stopped before any is waited for: a hung spooler call
    // holds up its own thread's end only.
    if (watcher_)
        watcher_->Stop();
    for (auto& [key, destination] : destinations_)
        destination->Stop();
    destinations_.clear();
    watcher_.reset();
}

base::Expected<const Role*> Jobs::FindRole(std::string_view printer) const
{
    for (RoleKind kind : kRoles) {
        const auto& role = roles_.Get(kind);
        if (printer == RoleName(kind) && !role)
            return fail(Errc::NotConfigured, "no " + std::string(printer) + " printer is configured on this computer");
        if (role && (printer == RoleName(kind) || (!role->Queue.empty() && role->Queue == printer)))
            return &*role;
    }
    return fail(Errc::NotConfigured, base::Quote(printer) + " is neither a printer role nor the queue of one");
}

Destination* Jobs::destinationFor(const Role& role) const
{
    auto it = destinations_.find(destinationKey(role));
    return it == destinations_.end() ? nullptr : it->second.get();
}

base::Expected<Submitted> Jobs::Submit(std::string_view printer, std::string_view jobId, std::string bytes,
                                       std::string_view documentName)
{
    if (!ValidJobId(jobId))
        return fail(Errc::BadJobId, "the job id must be 1 to 64 letters, digits, '.', '_' or '-'");

    std::lock_guard lock(submitting_);
    if (auto known = store_.Find(jobId))
        return Submitted{std::move(*known), true};

    auto found = FindRole(printer);
    if (!found)
        return base::Fail(found.error());
    const Role& role = **found;
    const std::string roleName(RoleName(role.Kind));
    Destination* destination = destinationFor(role);
    if (!destination && !role.Address.empty())
        return fail(Errc::NotConfigured,
                    "the " + roleName + " printer has a network address, which this bridge cannot reach");
    if (!destination)
        return fail(Errc::NoSpooler, "there is no print spooler to hand the job to");
    if (auto fits = FitsJob(bytes.size(), settings_); !fits)
        return base::Fail(fits.error());
    if (role.Address.empty() && watcher_ && watcher_->Missing(role.Queue))
        return fail(Errc::QueueMissing, "the " + roleName + " printer's queue " + base::Quote(role.Queue) +
                                            " is not installed on this computer");
    // Only Submit fills a destination, one at a time: the room seen here is
    // still there below.
    if (!destination->HasRoom())
        return fail(Errc::QueueFull, "the " + roleName + " printer has " + std::to_string(settings_.MaxWaiting) +
                                         " jobs waiting already");

    Job record;
    record.Id = std::string(jobId);
    record.Queue = destination->Target();
    record.Bytes = bytes.size();
    store_.Add(record);
    if (auto queued = destination->Submit({record.Id, std::string(documentName), std::move(bytes)}); !queued) {
        store_.Remove(record.Id);
        return base::Fail(queued.error());
    }
    return Submitted{std::move(record), false};
}

std::optional<rawport::PrinterStatus> Jobs::RolePrinter(RoleKind kind) const
{
    const auto& role = roles_.Get(kind);
    if (!role || role->Address.empty())
        return std::nullopt;
    const Destination* destination = destinationFor(*role);
    return destination ? destination->PrinterStatus() : std::nullopt;
}

QueueState Jobs::RoleQueue(RoleKind kind) const
{
    const auto& role = roles_.Get(kind);
    if (!watcher_)
        return {};
    if (!role || role->Queue.empty())
        return {.Listed = watcher_->Listed()};
    return watcher_->State(role->Queue);
}

base::Expected<Listing> Jobs::ListQueues()
{
    if (!watcher_)
        return fail(Errc::NoSpooler, "there is no print spooler");
    return watcher_->List();
}

} // namespace korvex::printing
