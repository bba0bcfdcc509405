#include "platform/fingerprint.h"

namespace korvex::platform {

namespace {

// Until the Windows Biometric Framework is wired in, Windows has no reader.
class NoFingerprintSource : public FingerprintSource {
public:
    base::Expected<FingerprintImage> Capture(std::chrono::milliseconds, const std::function<bool()>&) override
    {
        return base::Fail(base::Error("no fingerprint reader support in this build", FingerprintErrc::NoReader));
    }
    ReaderProbe Probe() override { return {ReaderState::Unavailable, "", "no fingerprint reader support"}; }
};

} // namespace

std::unique_ptr<FingerprintSource> NewSystemFingerprintSource() { return std::make_unique<NoFingerprintSource>(); }

} // namespace korvex::platform
