#include "core/printing/device.h"

#include <chrono>

namespace korvex::printing {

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
        status.Details = !printer             ? "Network printer, not asked yet"
                         : printer->Readable  ? "Network printer, as it reports itself"
                         : printer->Reachable ? "Network printer whose status answer could not be read"
                                              : "Network printer not answering on its raw port";
        if (status.Connected)
            status.LastSeen = std::chrono::system_clock::now();
        return {status, std::nullopt};
    }

    QueueState queue = jobs_->RoleQueue(role_);
    status.Connected = queue.Exists;
    if (!queue.Exists || queue.Offline)
        status.State = "offline";
    else if (queue.Error)
        status.State = "error";
    else if (queue.Paused)
        status.State = "paused";
    else
        status.State = "ready";
    status.Details = queue.Exists ? "Print queue of the system's spooler" : "Print queue not installed";
    if (queue.Exists)
        status.LastSeen = std::chrono::system_clock::now();
    return {status, std::nullopt};
}

} // namespace korvex::printing
