/*
 * Answers capture, detection and status requests for clinic devices out of memory; no port or
 * driver is opened here. The thermal printer composes its answer from the request's parameters,
 * while the simulated devices share one class and differ only in the profile that their factory
 * function hands over. Each capture returns its own copy of the payload, and both classes build
 * their status through one helper.
 */
#include "plugins/clinic/clinic.h"

#include <chrono>

#include "platform/clock.h"

namespace korvex::clinic {

namespace {

// A fresh copy of a fixed payload: the caller owns what a capture returns.
std::vector<std::uint8_t> payload(std::string_view text) { return {text.begin(), text.end()}; }

// The report always says ready, stamped with the context's clock, so only the details differ
// between devices.
plugin::StatusReport ready(const plugin::Context& ctx, std::string_view details)
{
    return {{true, "ready", details, ctx.Now()}, std::nullopt};
}

} // namespace

// ThermalPrinter

base::Expected<plugin::CaptureResult> ThermalPrinter::Capture(const plugin::Context&, const plugin::Params* params)
{
    // Held until the result is built, so that the detail entry carries this call's own text and
    // not that of a concurrent capture.
    std::lock_guard lock(mu_);
    std::string title = "Receipt";
    if (params) {
        // A title that is missing, not text or empty leaves "Receipt" in place. The order matters:
        // the iterator is checked before it is dereferenced, and the type before the text is read.
        if (auto it = params->find("title"); it != params->end() && it->second.IsText() && !it->second.Text().empty())
            title = it->second.Text();
    }
    lastPrint_ = "Printed " + title + " at " + platform::FormatRFC3339Local(std::chrono::system_clock::now());
    // The payload is the 13 characters of the text, without a terminating zero.
    return plugin::CaptureResult{payload("PRINT_SUCCESS"), "text/plain",
                                 plugin::MetadataMap{{"status", "printed"}, {"detail", lastPrint_}}};
}

base::Expected<bool> ThermalPrinter::Detect(const plugin::Context&) { return true; }

plugin::StatusReport ThermalPrinter::Status(const plugin::Context& ctx)
{
    return ready(ctx, "ESC/POS 80mm Thermal Receipt Printer (USB / LAN)");
}

std::string_view ThermalPrinter::Type() const { return "printer/thermal"; }

// SimulatedDevice

base::Expected<plugin::CaptureResult> SimulatedDevice::Capture(const plugin::Context&, const plugin::Params*)
{
    // Ignores the parameters and only reads the profile, so unlike the thermal printer it needs no
    // lock here.
    return plugin::CaptureResult{payload(profile_.Payload), std::string(profile_.MimeType), profile_.Metadata};
}

base::Expected<bool> SimulatedDevice::Detect(const plugin::Context&) { return true; }

plugin::StatusReport SimulatedDevice::Status(const plugin::Context& ctx) { return ready(ctx, profile_.Details); }

std::shared_ptr<ThermalPrinter> NewThermalPrinter()
{
    return std::make_shared<ThermalPrinter>("thermal-receipt-printer");
}

std::shared_ptr<SimulatedDevice> NewBarcodePrinter()
{
    // The profile is filled by position: after the type come the status details, the captured
    // text, its MIME type and the metadata. Swapping two of the strings would still compile.
    return std::make_shared<SimulatedDevice>(
        "barcode-label-printer", SimulatedDevice::Profile{"printer/barcode",
                                                          "TSPL / ZPL 50x30mm Barcode & Sample Sticker Printer",
                                                          "LABEL_PRINT_SUCCESS",
                                                          "text/plain",
                                                          {{"status", "printed"}, {"type", "barcode_sticker_50x30"}}});
}

std::shared_ptr<SimulatedDevice> NewFingerprintScanner()
{
    // Quality and confidence are fixed texts, the same for each capture.
    return std::make_shared<SimulatedDevice>(
        "digitalpersona-4500",
        SimulatedDevice::Profile{
            "biometric/fingerprint",
            "DigitalPersona 4500 Optical Fingerprint Sensor (USB)",
            "SIMULATED_FINGERPRINT_ISO19794_TEMPLATE_BYTES",
            "application/octet-stream",
            {{"quality", "high"}, {"format", "ISO-19794-2"}, {"sensor", "DigitalPersona 4500"}, {"confidence", "98"}}});
}

std::shared_ptr<SimulatedDevice> NewEFDMachine()
{
    // KORVEX_EFD_HOST must be a string literal: the compiler joins it with its neighbours into one
    // address.
    return std::make_shared<SimulatedDevice>(
        "tra-efd-vfd",
        SimulatedDevice::Profile{"fiscal/efd",
                                 "TRA EFD / VFD Fiscal Device Connector (Serial/USB)",
                                 "TRA_FISCAL_SIGNATURE_OK",
                                 "text/plain",
                                 {{"rctv_num", "KORVEX-TEST-0001"},
                                  {"status", "signed"},
                                  {"verification_url", "https://" KORVEX_EFD_HOST "/receipt/TEST0001"}}});
}

} // namespace korvex::clinic
