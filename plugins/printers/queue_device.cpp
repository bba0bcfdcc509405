#include "plugins/printers/queue_device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace korvex::printers {

namespace {

// A queue's state as the spooler lists it; "offline" while it is missing.
std::string_view queueState(const printing::QueueState& queue)
{
    if (!queue.Exists || queue.Offline)
        return "offline";
    if (queue.Error)
        return "error";
    if (queue.Paused)
        return "paused";
    return "ready";
}

// A network printer's details: how it answers, and the state of a queue
// beside its address, each pair made once (a status's details are text that
// outlives it).
std::string_view networkDetails(std::size_t printer, std::string_view queue)
{
    static constexpr std::string_view printers[] = {
        "Network printer, not asked yet",
        "Network printer, as it reports itself",
        "Network printer whose status answer could not be read",
        "Network printer not answering on its raw port",
    };
    static constexpr std::string_view queues[] = {"", "ready", "offline", "paused", "error", "not installed"};
    static const auto table = [] {
        std::array<std::array<std::string, std::size(queues)>, std::size(printers)> t;
        for (std::size_t p = 0; p < t.size(); ++p)
            for (std::size_t q = 0; q < t[p].size(); ++q)
                t[p][q] = std::string(printers[p]) + (q ? "; its print queue: " + std::string(queues[q]) : "");
        return t;
    }();
    const auto q = std::ranges::find(queues, queue) - std::begin(queues);
    return table[printer][static_cast<std::size_t>(q) % std::size(queues)];
}

} // namespace

base::Expected<bool> QueueDevice::Detect(const plugin::Context&)
{
    if (const auto& role = jobs_->Configured().Get(role_); role && !role->Address.empty()) {
        auto printer = jobs_->RolePrinter(role_);
        return printer && printer->Reachable;
    }
    return jobs_->RoleQueue(role_).Exists;
}

plugin::StatusReport QueueDevice::Status(const plugin::Context&)
{
    plugin::DeviceStatus status;
    if (const auto& role = jobs_->Configured().Get(role_); role && !role->Address.empty()) {
        // A network printer: what it said of itself when last asked.
        auto printer = jobs_->RolePrinter(role_);
        status.Connected = printer && printer->Reachable;
        status.State = printer ? std::string(printer->State()) : "unknown";
        // Why it does not answer goes to the log, as it changes.
        const std::size_t answers = !printer ? 0 : printer->Readable ? 1 : printer->Reachable ? 2 : 3;
        // A queue beside the address takes no job of the bridge's, but the
        // system's other programs print through it: its state is said too.
        std::string_view queue;
        if (!role->Queue.empty()) {
            const printing::QueueState listed = jobs_->RoleQueue(role_);
            queue = listed.Exists ? queueState(listed) : "not installed";
        }
        status.Details = networkDetails(answers, queue);
        if (status.Connected)
            status.LastSeen = std::chrono::system_clock::now();
        return {status, std::nullopt};
    }

    printing::QueueState queue = jobs_->RoleQueue(role_);
    status.Connected = queue.Exists;
    status.State = queueState(queue);
    status.Details = queue.Exists ? "Print queue of the system's spooler" : "Print queue not installed";
    if (queue.Exists)
        status.LastSeen = std::chrono::system_clock::now();
    return {status, std::nullopt};
}

} // namespace korvex::printers
