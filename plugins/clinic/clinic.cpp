#include "plugins/clinic/clinic.h"

#include <chrono>
#include <string_view>

#include "core/base/clock.h"

namespace korvex::clinic {

namespace {

// A fresh copy of a fixed payload: the caller owns what a capture returns.
std::vector<std::uint8_t> Payload(std::string_view text) { return {text.begin(), text.end()}; }

plugin::StatusReport Ready(std::string details)
{
    return {{true, "ready", std::move(details), std::chrono::system_clock::now()}, std::nullopt};
}

} // namespace

// ThermalPrinter

base::Expected<plugin::CaptureResult> ThermalPrinter::Capture(const plugin::Context&, const plugin::Params* params)
{
    std::lock_guard lock(mu);
    std::string title = "Receipt";
    if (params) {
        if (auto it = params->find("title"); it != params->end() && it->second.IsText() && !it->second.Text().empty())
            title = it->second.Text();
    }
    lastPrint = "Printed " + title + " at " + base::FormatRFC3339Local(std::chrono::system_clock::now());
    return plugin::CaptureResult{Payload("PRINT_SUCCESS"), "text/plain",
                                 plugin::MetadataMap{{"status", "printed"}, {"detail", lastPrint}}};
}

base::Expected<bool> ThermalPrinter::Detect(const plugin::Context&) { return true; }

plugin::StatusReport ThermalPrinter::Status(const plugin::Context&)
{
    std::lock_guard lock(mu);
    return Ready("ESC/POS 80mm Thermal Receipt Printer (USB / LAN)");
}

std::string ThermalPrinter::Type() const { return "printer/thermal"; }

// BarcodePrinter

base::Expected<plugin::CaptureResult> BarcodePrinter::Capture(const plugin::Context&, const plugin::Params*)
{
    return plugin::CaptureResult{Payload("LABEL_PRINT_SUCCESS"), "text/plain",
                                 plugin::MetadataMap{{"status", "printed"}, {"type", "barcode_sticker_50x30"}}};
}

base::Expected<bool> BarcodePrinter::Detect(const plugin::Context&) { return true; }

plugin::StatusReport BarcodePrinter::Status(const plugin::Context&)
{
    return Ready("TSPL / ZPL 50x30mm Barcode & Sample Sticker Printer");
}

std::string BarcodePrinter::Type() const { return "printer/barcode"; }

// FingerprintScanner

base::Expected<plugin::CaptureResult> FingerprintScanner::Capture(const plugin::Context&, const plugin::Params*)
{
    return plugin::CaptureResult{Payload("SIMULATED_FINGERPRINT_ISO19794_TEMPLATE_BYTES"), "application/octet-stream",
                                 plugin::MetadataMap{{"quality", "high"},
                                                     {"format", "ISO-19794-2"},
                                                     {"sensor", "DigitalPersona 4500"},
                                                     {"confidence", "98"}}};
}

base::Expected<bool> FingerprintScanner::Detect(const plugin::Context&) { return true; }

plugin::StatusReport FingerprintScanner::Status(const plugin::Context&)
{
    return Ready("DigitalPersona 4500 Optical Fingerprint Sensor (USB)");
}

std::string FingerprintScanner::Type() const { return "biometric/fingerprint"; }

// EFDMachine

base::Expected<plugin::CaptureResult> EFDMachine::Capture(const plugin::Context&, const plugin::Params*)
{
    return plugin::CaptureResult{Payload("TRA_FISCAL_SIGNATURE_OK"), "text/plain",
                                 plugin::MetadataMap{{"rctv_num", "KORVEX-TEST-0001"},
                                                     {"status", "signed"},
                                                     {"verification_url", "https://" KORVEX_EFD_HOST "/receipt/TEST0001"}}};
}

base::Expected<bool> EFDMachine::Detect(const plugin::Context&) { return true; }

plugin::StatusReport EFDMachine::Status(const plugin::Context&)
{
    return Ready("TRA EFD / VFD Fiscal Device Connector (Serial/USB)");
}

std::string EFDMachine::Type() const { return "fiscal/efd"; }

std::shared_ptr<ThermalPrinter> NewThermalPrinter() { return std::make_shared<ThermalPrinter>("thermal-receipt-printer"); }
std::shared_ptr<BarcodePrinter> NewBarcodePrinter() { return std::make_shared<BarcodePrinter>("barcode-label-printer"); }
std::shared_ptr<FingerprintScanner> NewFingerprintScanner() { return std::make_shared<FingerprintScanner>("digitalpersona-4500"); }
std::shared_ptr<EFDMachine> NewEFDMachine() { return std::make_shared<EFDMachine>("tra-efd-vfd"); }

} // namespace korvex::clinic
