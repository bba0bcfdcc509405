#include "plugins/simulator/simulator.h"

#include <chrono>
#include <string_view>

namespace korvex::simulator {

base::Expected<plugin::CaptureResult> Device::Capture(const plugin::Context&, const plugin::Params*)
{
    constexpr std::string_view payload = "SIMULATED_DEVICE_CAPTURE_BYTES";
    // The source names the simulator, not the instance.
    return plugin::CaptureResult{{payload.begin(), payload.end()},
                                 "application/octet-stream",
                                 plugin::MetadataMap{{"source", "fake-device"}, {"status", "ok"}}};
}

base::Expected<bool> Device::Detect(const plugin::Context&) { return true; }

plugin::StatusReport Device::Status(const plugin::Context& ctx)
{
    return {{true, "ready", "Simulated hardware sensor ready", ctx.Now()}, std::nullopt};
}

std::string_view Device::Type() const { return "test/simulator"; }

std::shared_ptr<Device> New() { return New("fake-device"); }

std::shared_ptr<Device> New(std::string name) { return std::make_shared<Device>(std::move(name)); }

} // namespace korvex::simulator
