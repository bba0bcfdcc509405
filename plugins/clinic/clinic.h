#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/plugin/plugin.h"

// The clinic workstation's device drivers. In this edition each one simulates
// its device: it reports the device connected and ready, and a capture returns
// fixed sample data. No hardware, port, file or network is touched.
namespace korvex::clinic {

// The receipt printer. The only driver with state: captures run one at a time
// on mu_, so that each reports the print it made itself; Status reads nothing
// that a capture changes. Thread-safe.
class ThermalPrinter : public plugin::Plugin {
public:
    explicit ThermalPrinter(std::string name) : name_(std::move(name)) { }

    // Prints a receipt titled by the "title" parameter (text, not empty),
    // else "Receipt".
    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string_view Name() const override { return name_; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string_view Type() const override;

private:
    std::mutex mu_;
    const std::string name_;
    std::string lastPrint_; // guarded by mu_
};

// A device without state: what it is and what a capture gives are fixed.
// Thread-safe.
class SimulatedDevice : public plugin::Plugin {
public:
    struct Profile {
        std::string_view Type;
        std::string_view Details;
        std::string_view Payload;
        std::string_view MimeType;
        plugin::MetadataMap Metadata;
    };

    SimulatedDevice(std::string name, Profile profile) : name_(std::move(name)), profile_(std::move(profile)) { }

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string_view Name() const override { return name_; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string_view Type() const override { return profile_.Type; }

private:
    const std::string name_;
    const Profile profile_;
};

// Each under its fixed instance name: "thermal-receipt-printer",
// "barcode-label-printer", "digitalpersona-4500", "tra-efd-vfd". The last
// three are simulated devices: the label and sample-sticker printer, the
// fingerprint reader, and the revenue authority's fiscal device (EFD/VFD),
// which signs receipts.
std::shared_ptr<ThermalPrinter> NewThermalPrinter();
std::shared_ptr<SimulatedDevice> NewBarcodePrinter();
std::shared_ptr<SimulatedDevice> NewFingerprintScanner();
std::shared_ptr<SimulatedDevice> NewEFDMachine();

} // namespace korvex::clinic
