#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/api/endpoints.h"
#include "core/api/json_writer.h"
#include "platform/build_info.h"
#include "platform/launcher.h"

namespace korvex::api {

void DeviceSummary(const plugin::Registry& registry, const plugin::Context& ctx, DeviceList& devices)
{
    auto plugins = registry.List(); // the registry's lock is not held past this line
    devices.clear();
    devices.reserve(plugins->size());
    for (const auto& p : *plugins) {
        // A status that comes with an error still shows what it says.
        plugin::StatusReport report = p->Status(ctx);
        devices.push_back({p->Name(), p->Type(), report.Status.Connected, std::move(report.Status.State)});
    }
}

std::int64_t UptimeSeconds(const base::Time& start, const base::Time& now)
{
    auto elapsed = base::Since(start, now).count();
    // Whole seconds plus the remaining nanoseconds as one double, truncated.
    double seconds = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
    return static_cast<std::int64_t>(std::trunc(seconds));
}

Endpoints::Endpoints(const Config& config)
    : Version(config.Version),
      Edition(config.Edition),
      StartTime(config.StartTime),
      Registry(config.Registry),
      Launch(config.Launch ? config.Launch : LaunchFunc(platform::OpenWithDefaultHandler)),
      ClientDesktop(config.ClientDesktop ? config.ClientDesktop : ClientDesktopFunc(platform::ClientOnOwnDesktop)),
      Printing(config.Printing),
      Fingerprint(config.Fingerprint)
{ }

namespace {

// Names and types are the plugins' own constant texts, so the same device
// gives the same view each time: that is checked before the bytes.
inline bool sameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a.data() == b.data() || a == b);
}
} // namespace

std::shared_ptr<const HealthCache::Entry> HealthCache::Last() const { return last_.load(); }

void HealthCache::Store(std::shared_ptr<const Entry> entry) { last_.store(std::move(entry)); }

void HandleHealth(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    auto plugins = endpoints.Registry->List(); // the registry's lock is not held past this line
    std::int64_t uptime = UptimeSeconds(endpoints.StartTime, endpoints.Now());
    std::string& body = json::BeginReply(reply);

    // Each device's status is compared with the last body's as it comes; the
    // list is made only once one differs (at most about once a second), from
    // the devices that did not, and then kept with the new body.
    std::vector<DeviceHealthResponse> devices;
    auto last = endpoints.Health.Last();
    bool same = last && last->Uptime == uptime && last->Devices.size() == plugins->size();
    for (std::size_t i = 0; i < plugins->size(); ++i) {
        const auto& p = (*plugins)[i];
        // A status that comes with an error still shows what it says.
        plugin::StatusReport report = p->Status(request.Context);
        std::string_view name = p->Name(), type = p->Type();
        if (same) {
            const DeviceHealthResponse& was = last->Devices[i];
            if (sameText(was.Name, name) && sameText(was.Type, type) && was.Connected == report.Status.Connected &&
                was.State == report.Status.State)
                continue;
            same = false;
            devices.reserve(plugins->size());
            devices.assign(last->Devices.begin(), last->Devices.begin() + static_cast<std::ptrdiff_t>(i));
        }
        devices.push_back({name, type, report.Status.Connected, std::move(report.Status.State)});
    }
    if (same) {
        body = last->Body;
        return;
    }

    body.reserve(128 + devices.size() * 96);
    json::Writer w(body);
    w.BeginObject()
        .Key("status")
        .String("ok")
        .Key("version")
        .String(endpoints.Version)
        .Key("edition")
        .String(endpoints.Edition)
        .Key("os")
        .String(platform::TargetOS())
        .Key("arch")
        .String(platform::TargetArch())
        .Key("uptime_sec")
        .Int(uptime)
        .Key("devices")
        .BeginArray();
    for (const auto& d : devices) {
        w.BeginObject()
            .Key("name")
            .String(d.Name)
            .Key("type")
            .String(d.Type)
            .Key("connected")
            .Bool(d.Connected)
            .Key("state")
            .String(d.State)
            .EndObject();
    }
    w.EndArray().EndObject().Finish();
    endpoints.Health.Store(
        std::make_shared<const HealthCache::Entry>(HealthCache::Entry{uptime, std::move(devices), body}));
}

} // namespace korvex::api
