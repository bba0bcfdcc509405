/*
 * Builds the JSON health reply from the devices' current status and the server's uptime. The
 * handler gathers both for each request, then compares them with the last rendered reply, which
 * requests share under healthMu_. A match reuses the stored text; otherwise a new body is written
 * and stored. As uptime counts whole seconds, a stored text serves for about a second at most.
 */
#include <cmath>

#include "core/server/json.h"
#include "core/server/server.h"
#include "platform/build_info.h"

namespace korvex::server {

std::vector<DeviceHealthResponse> DeviceSummary(const plugin::Registry& registry, const plugin::Context& ctx)
{
    std::vector<DeviceHealthResponse> devices;
    auto plugins = registry.List(); // the registry's lock is not held past this line
    devices.reserve(plugins.size());
    for (const auto& p : plugins) {
        // A status that comes with an error still shows what it says.
        plugin::StatusReport report = p->Status(ctx);
        devices.push_back({p->Name(), p->Type(), report.Status.Connected, report.Status.State});
    }
    return devices;
}

std::int64_t UptimeSeconds(const base::Time& start, const base::Time& now)
{
    // An elapsed count of 2999999999 splits into 2 and 0.999999999 and truncates to 2.
    auto elapsed = base::Since(start, now).count();
    // Whole seconds plus the remaining nanoseconds as one double, truncated.
    double seconds = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
    return static_cast<std::int64_t>(std::trunc(seconds));
}

void Server::handleHealth(Reply& reply, const Request& request)
{
    auto devices = DeviceSummary(*config_.Registry, request.Context);
    std::int64_t uptime = UptimeSeconds(config_.StartTime);
    reply.set(http::field::content_type, "application/json");
    {
        // Held while Text is used as well, since another request may replace lastHealth_ once it
        // is released.
        std::lock_guard lock(healthMu_);
        if (lastHealth_.Uptime == uptime && lastHealth_.Devices == devices) {
            WriteJSONBody(reply, lastHealth_.Text);
            return;
        }
    }

    std::string body;
    body.reserve(128 + devices.size() * 96);
    json::Writer w(body);
    w.BeginObject()
        .Key("status").String("ok")
        .Key("version").String(config_.Version)
        .Key("edition").String(config_.Edition)
        .Key("os").String(platform::TargetOS())
        .Key("arch").String(platform::TargetArch())
        .Key("uptime_sec").Int(uptime)
        .Key("devices").BeginArray();
    for (const auto& d : devices) {
        w.BeginObject()
            .Key("name").String(d.Name)
            .Key("type").String(d.Type)
            .Key("connected").Bool(d.Connected)
            .Key("state").String(d.State)
            .EndObject();
    }
    w.EndArray().EndObject().Finish();
    {
        // Rendering ran unlocked, so two requests may both miss and both store; the later one
        // stays. The loop above has finished with devices, so it can be moved, but body is copied
        // because the reply still needs it.
        std::lock_guard lock(healthMu_);
        lastHealth_ = {uptime, std::move(devices), body};
    }
    WriteJSONBody(reply, std::move(body));
}

} // namespace korvex::server
