#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/plugin/plugin.h"

// The simulator device: listed beside the clinic drivers, addressed by no
// endpoint.
namespace korvex::simulator {

// Stateless; thread-safe.
class Device : public plugin::Plugin {
public:
    explicit Device(std::string name) : name_(std::move(name)) { }

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string_view Name() const override { return name_; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string_view Type() const override;

private:
    const std::string name_;
};

// Under the instance name "fake-device".
std::shared_ptr<Device> New();
// Under another instance name; its captures still name "fake-device" as
// their source.
std::shared_ptr<Device> New(std::string name);

} // namespace korvex::simulator
