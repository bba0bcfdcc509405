#include "plugins/clinic/fingerprint.h"

#include <charconv>
#include <utility>

#include "core/picture/png.h"
#include "platform/log.h"

namespace korvex::clinic {

namespace {

using platform::FingerprintErrc;

tl::unexpected<base::Error> fail(FingerprintErrc code, std::string message)
{
    return base::Fail(base::Error(std::move(message), code));
}

// How a capture ended, for the log: never what it captured.
std::string_view outcome(const base::Expected<platform::FingerprintImage>& image)
{
    if (image)
        return "captured";
    const auto& code = image.error().Code();
    if (code == FingerprintErrc::NoReader)
        return "no reader";
    if (code == FingerprintErrc::Busy)
        return "reader busy";
    if (code == FingerprintErrc::TimedOut)
        return "no finger in time";
    if (code == FingerprintErrc::Rejected)
        return "rejected by the reader";
    if (code == FingerprintErrc::NeedsService)
        return "refused: needs the service";
    if (code == FingerprintErrc::Cancelled)
        return "cancelled by its caller";
    return "failed";
}

std::string_view stateName(platform::ReaderState state)
{
    switch (state) {
    case platform::ReaderState::Ready: return "ready";
    case platform::ReaderState::NotAttached: return "not attached";
    case platform::ReaderState::NeedsService: return "needs the service";
    case platform::ReaderState::Unavailable: break;
    }
    return "unavailable";
}

} // namespace

FingerprintReader::FingerprintReader(std::string name, std::unique_ptr<platform::FingerprintSource> source,
                                     FingerprintSettings settings)
    : name_(std::move(name)),
      source_(std::move(source)),
      settings_(settings),
      prober_([this](std::stop_token stop) { probeLoop(std::move(stop)); })
{ }

FingerprintReader::~FingerprintReader()
{
    prober_.request_stop();
    wake_.notify_all();
}

base::Expected<plugin::CaptureResult> FingerprintReader::Capture(const plugin::Context& ctx,
                                                                 const plugin::Params* params)
{
    std::chrono::milliseconds timeout = settings_.DeviceTestTimeout;
    if (params) {
        if (auto it = params->find("timeoutMs"); it != params->end() && it->second.IsText()) {
            const std::string& text = it->second.Text();
            long long ms = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > kMaxCaptureTimeout.count())
                return base::Fail(base::Error("\"timeoutMs\" must be a whole number from 1 to " +
                                                  std::to_string(kMaxCaptureTimeout.count()),
                                              std::make_error_code(std::errc::invalid_argument)));
            timeout = std::chrono::milliseconds(ms);
        }
    }

    std::unique_lock lock(captureMu_, std::try_to_lock);
    if (!lock)
        return fail(FingerprintErrc::Busy,
                    "the fingerprint reader is busy with another capture: try again once it is done");
    capturing_.store(true);
    const auto began = std::chrono::steady_clock::now();
    auto image = source_->Capture(timeout, [&ctx] { return ctx.Done(); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    capturing_.store(false);
    lock.unlock();
    if (!image &&
        (image.error().Code() == FingerprintErrc::NoReader || image.error().Code() == FingerprintErrc::NeedsService)) {
        // The reader is gone or out of reach: the status says so at once
        // rather than at the next check.
        {
            std::lock_guard status(statusMu_);
            recheck_ = true;
        }
        wake_.notify_all();
    }

    std::string line =
        "fingerprint capture: " + std::string(outcome(image)) + " after " + std::to_string(took.count()) + " ms";
    platform::log::Print(line, image ? platform::log::Level::Info : platform::log::Level::Warning);
    if (!image)
        return base::Fail(image.error());

    auto png = picture::EncodePng(picture::GreyView{image->Pixels, image->Width, image->Height});
    if (!png)
        return fail(FingerprintErrc::Failed,
                    "the fingerprint image cannot be written as PNG: " + png.error().Message());
    const int dpi = settings_.Dpi ? *settings_.Dpi : image->Dpi ? image->Dpi : kReaderDpi;
    plugin::MetadataMap metadata{
        {"width", std::to_string(image->Width)},
        {"height", std::to_string(image->Height)},
        {"dpi", std::to_string(dpi)},
    };
    {
        std::lock_guard status(statusMu_);
        if (!probe_.Sensor.empty())
            metadata.emplace("sensor", probe_.Sensor);
    }
    for (const auto& [measure, value] : image->Quality)
        metadata.emplace("quality." + measure, value);
    // The pixels go now: only the PNG leaves.
    std::vector<std::uint8_t>().swap(image->Pixels);
    return plugin::CaptureResult{std::vector<std::uint8_t>(png->begin(), png->end()), "image/png", std::move(metadata)};
}

base::Expected<bool> FingerprintReader::Detect(const plugin::Context& ctx) { return Status(ctx).Status.Connected; }

plugin::StatusReport FingerprintReader::Status(const plugin::Context& ctx)
{
    std::lock_guard lock(statusMu_);
    plugin::DeviceStatus status;
    status.LastSeen = ctx.Now();
    if (!probed_) {
        status.State = "starting";
        status.Details = "Fingerprint reader (not checked yet)";
        return {status, std::nullopt};
    }
    const bool busy = capturing_.load();
    status.Connected = busy || probe_.State == platform::ReaderState::Ready;
    status.State =
        busy && probe_.State != platform::ReaderState::NeedsService ? "busy" : std::string(stateName(probe_.State));
    status.Details = keep(probe_.State == platform::ReaderState::Ready ? probe_.Sensor : probe_.Detail);
    return {status, std::nullopt};
}

std::string_view FingerprintReader::keep(const std::string& text)
{
    for (const std::string& kept : texts_)
        if (kept == text)
            return kept;
    // The texts a system gives are few (a reader's name, a handful of
    // reasons); past a bound a new one is not kept but summarised.
    if (texts_.size() >= 32)
        return "Fingerprint reader";
    return texts_.emplace_back(text);
}

void FingerprintReader::probeLoop(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        probeOnce();
        std::unique_lock lock(statusMu_);
        wake_.wait_for(lock, stop, settings_.ProbeInterval, [this] { return recheck_; });
        recheck_ = false;
    }
}

void FingerprintReader::probeOnce()
{
    std::unique_lock capture(captureMu_, std::try_to_lock);
    if (!capture)
        return; // a capture shows the reader there; the next check looks again
    platform::ReaderProbe probe = source_->Probe();
    capture.unlock();
    std::lock_guard lock(statusMu_);
    probe_ = std::move(probe);
    probed_ = true;
}

std::shared_ptr<FingerprintReader> NewRealFingerprintReader(FingerprintSettings settings)
{
    return std::make_shared<FingerprintReader>("digitalpersona-4500", platform::NewSystemFingerprintSource(), settings);
}

} // namespace korvex::clinic
