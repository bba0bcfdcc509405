#include <algorithm>
#include <array>
#include <cmath>

#include "core/api/endpoints.h"
#include "core/api/json.h"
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
      Printing(config.Printing)
{ }

namespace {

// Names and types are the plugins' own constant texts, so the same device
// gives the same view each time: that is checked before the bytes.
bool sameText(std::string_view a, std::string_view b)
{
    return (a.data() == b.data() && a.size() == b.size()) || a == b;
}

bool sameDevice(const DeviceHealthResponse& a, const DeviceHealthResponse& b)
{
    return sameText(a.Name, b.Name) && sameText(a.Type, b.Type) && a.Connected == b.Connected && a.State == b.State;
}

} // namespace

bool HealthCache::Find(std::int64_t uptime, std::span<const DeviceHealthResponse> devices, std::string& body) const
{
    std::lock_guard lock(mu_);
    if (uptime_ != uptime || !std::ranges::equal(devices_, devices, sameDevice))
        return false;
    body = body_;
    return true;
}

void HealthCache::Store(std::int64_t uptime, std::span<const DeviceHealthResponse> devices, const std::string& body)
{
    std::lock_guard lock(mu_);
    uptime_ = uptime;
    devices_.assign(devices.begin(), devices.end());
    body_ = body;
}

void HandleHealth(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    // Made afresh for each request, on the stack for the usual handful of
    // devices, rather than kept per thread: on mingw a thread_local with a
    // destructor can be destroyed after its emulated storage is gone, which
    // corrupts the heap at thread exit.
    std::array<std::byte, 16 * sizeof(DeviceHealthResponse)> room;
    std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
    DeviceList devices(&arena);
    DeviceSummary(*endpoints.Registry, request.Context, devices);
    std::int64_t uptime = UptimeSeconds(endpoints.StartTime, endpoints.Now());
    std::string& body = json::BeginReply(reply);
    if (endpoints.Health.Find(uptime, devices, body))
        return;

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
    endpoints.Health.Store(uptime, devices, body);
}

} // namespace korvex::api
