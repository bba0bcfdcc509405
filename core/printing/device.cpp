#include "core/printing/device.h"

#include <chrono>

namespace korvex::printing {

base::Expected<bool> QueueDevice::Detect(const plugin::Context&) { return jobs_->RoleQueue(role_).Exists; }

plugin::StatusReport QueueDevice::Status(const plugin::Context&)
{
    QueueState queue = jobs_->RoleQueue(role_);
    plugin::DeviceStatus status;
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
