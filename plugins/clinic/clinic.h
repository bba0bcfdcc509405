#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/plugin/plugin.h"

// The clinic workstation's device drivers. In this edition each one simulates
// its device: it reports the device connected and ready, and a capture returns
// fixed sample data. No hardware, port, file or network is touched.
namespace korvex::clinic {

// The receipt printer. The only driver with state: Status and Capture run one
// at a time on mu, so that each capture reports the print it made itself.
// Thread-safe.
class ThermalPrinter : public plugin::Plugin {
public:
    explicit ThermalPrinter(std::string name) : name(std::move(name)) {}

    // Prints a receipt titled by the "title" parameter (text, not empty),
    // else "Receipt".
    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string Type() const override;

private:
    std::mutex mu;
    const std::string name;
    std::string lastPrint; // guarded by mu
};

// The label and sample-sticker printer. Stateless; thread-safe.
class BarcodePrinter : public plugin::Plugin {
public:
    explicit BarcodePrinter(std::string name) : name(std::move(name)) {}

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string Type() const override;

private:
    [[maybe_unused]] std::mutex mu; // for a driver that talks to a real device; nothing takes it yet
    const std::string name;
};

// The fingerprint reader. Stateless; thread-safe.
class FingerprintScanner : public plugin::Plugin {
public:
    explicit FingerprintScanner(std::string name) : name(std::move(name)) {}

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string Type() const override;

private:
    [[maybe_unused]] std::mutex mu; // for a driver that talks to a real device; nothing takes it yet
    const std::string name;
};

// The revenue authority's fiscal device (EFD/VFD), which signs receipts.
// Stateless; thread-safe.
class EFDMachine : public plugin::Plugin {
public:
    explicit EFDMachine(std::string name) : name(std::move(name)) {}

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string Type() const override;

private:
    [[maybe_unused]] std::mutex mu; // for a driver that talks to a real device; nothing takes it yet
    const std::string name;
};

// Each under its fixed instance name: "thermal-receipt-printer",
// "barcode-label-printer", "digitalpersona-4500", "tra-efd-vfd".
std::shared_ptr<ThermalPrinter> NewThermalPrinter();
std::shared_ptr<BarcodePrinter> NewBarcodePrinter();
std::shared_ptr<FingerprintScanner> NewFingerprintScanner();
std::shared_ptr<EFDMachine> NewEFDMachine();

} // namespace korvex::clinic
