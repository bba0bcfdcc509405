#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/plugin/plugin.h"
#include "platform/fingerprint.h"

namespace korvex::clinic {

struct FingerprintSettings {
    // The image's resolution when the configuration gives one; else what the
    // reader says, else kReaderDpi.
    std::optional<int> Dpi;
    // A capture's time-out when the caller gives none: the device test's.
    std::chrono::milliseconds DeviceTestTimeout{10000};
    // How often the background check looks for the reader.
    std::chrono::milliseconds ProbeInterval{2000};
};

// The resolution of the reader in the device list (512 dpi), which libfprint
// does not report.
inline constexpr int kReaderDpi = 512;

// The capture's longest time-out a caller may ask for, and the default.
inline constexpr std::chrono::milliseconds kMaxCaptureTimeout{60000};
inline constexpr std::chrono::milliseconds kDefaultCaptureTimeout{15000};

// The fingerprint reader for real, through the system's fingerprint source.
// A capture waits for a finger and returns the sample as an 8-bit grey PNG
// ("image/png") with its width, height, dpi, sensor and the source's quality
// measures ("quality.NAME") in the metadata; nothing of the image is kept or
// logged, and the log says only that a capture happened, how it ended and
// how long it took. One capture at a time: a second caller is refused at
// once with FingerprintErrc::Busy. A capture ends within about a second of
// its context's cancellation. Status reads what a background check found
// and never waits for the reader. Thread-safe.
class FingerprintReader : public plugin::Plugin {
public:
    FingerprintReader(std::string name, std::unique_ptr<platform::FingerprintSource> source,
                      FingerprintSettings settings);
    ~FingerprintReader() override;
    FingerprintReader(const FingerprintReader&) = delete;
    FingerprintReader& operator=(const FingerprintReader&) = delete;

    // params: "timeoutMs", whole milliseconds from 1 to 60000 as text;
    // without it, the device test's time-out.
    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override;
    base::Expected<bool> Detect(const plugin::Context& ctx) override;
    std::string_view Name() const override { return name_; }
    plugin::StatusReport Status(const plugin::Context& ctx) override;
    std::string_view Type() const override { return "biometric/fingerprint"; }

private:
    void probeLoop(std::stop_token stop);
    void probeOnce();
    std::string_view keep(const std::string& text); // with statusMu_ held

    const std::string name_;
    const std::unique_ptr<platform::FingerprintSource> source_;
    const FingerprintSettings settings_;
    std::mutex captureMu_; // held for every call into the source
    std::atomic<bool> capturing_{false};

    mutable std::mutex statusMu_; // guards the fields below
    platform::ReaderProbe probe_;
    bool probed_ = false;
    bool recheck_ = false;          // a capture found the reader changed
    std::deque<std::string> texts_; // the details handed out, kept for the plugin's life

    std::condition_variable_any wake_;
    std::jthread prober_; // last: stopped and joined first
};

// The fingerprint reader under the simulated one's instance name, over the
// system's fingerprint source.
std::shared_ptr<FingerprintReader> NewRealFingerprintReader(FingerprintSettings settings);

} // namespace korvex::clinic
