#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvex::platform {

// How a capture can end without an image, as codes that callers tell apart;
// the error's message says it in words for the person at the reader.
enum class FingerprintErrc {
    NoReader = 1, // no reader attached (or the system has no reader support at all)
    Busy,         // the reader is in another capture
    TimedOut,     // no finger within the time given
    Rejected,     // the reader took a finger but refused the sample (too fast, poor quality...)
    NeedsService, // the system gives raw samples only to a privileged process
    Cancelled,    // the caller went away
    Failed,       // the reader or the system failed
};

const std::error_category& FingerprintCategory();
inline std::error_code make_error_code(FingerprintErrc e) { return {static_cast<int>(e), FingerprintCategory()}; }

} // namespace korvex::platform

template <>
struct std::is_error_code_enum<korvex::platform::FingerprintErrc> : std::true_type { };

namespace korvex::platform {

// One captured sample: 8-bit grey pixels (0 black, 255 white), row after
// row, without padding. It identifies a person: it is handed on and
// dropped, never written anywhere.
struct FingerprintImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;
    int Dpi = 0; // 0: the source does not say
    // What the source itself says of the sample's quality, by name ("minutiae",
    // "quality"...), in the order it says it; never made up here.
    std::vector<std::pair<std::string, std::string>> Quality;
};

// The largest image a source hands on: the size of any fingerprint sensor
// (a ten-print slap at 1000 dpi is about 3200 x 3000) within what a 32-bit
// process can hold for a few captures at once.
inline constexpr std::int64_t kMaxFingerprintPixels = 4096 * 4096;

enum class ReaderState {
    Ready,
    NotAttached,  // the system sees no reader
    NeedsService, // a reader may be there, but this process may not capture
    Unavailable,  // the system's fingerprint support is missing or broken
};

// What a background check found.
struct ReaderProbe {
    ReaderState State = ReaderState::NotAttached;
    std::string Sensor; // the reader's name as the system gives it; empty when none
    std::string Detail; // why, for a state other than Ready
};

// The system's fingerprint support: libfprint elsewhere, the Windows
// Biometric Framework on Windows. Calls may block (a capture waits for a
// finger): make them on a thread that may wait, never on one that serves
// other work. One call at a time: the caller serialises them.
class FingerprintSource {
public:
    virtual ~FingerprintSource() = default;

    // Waits for a finger on the first reader and gives its image, for at most
    // timeout. cancelled is asked at least every 100 ms, from the calling
    // thread or one of the source's own (so it must be thread-safe); once it
    // says true the capture ends with Cancelled within about a second.
    // Failures carry a FingerprintErrc.
    virtual base::Expected<FingerprintImage> Capture(std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& cancelled) = 0;

    // Whether a reader is there, without waiting for a finger.
    virtual ReaderProbe Probe() = 0;
};

// The system's source. Its library is loaded at the first call, so that a
// bridge without a reader never loads it.
std::unique_ptr<FingerprintSource> NewSystemFingerprintSource();

// The image in a finger image record (ANSI INCITS 381 / ISO 19794-4), the
// standard data block of a Windows sample. Two layouts are in use: the
// standard's big-endian one, which begins "FIR\0", and the little-endian one
// of the SDK's structures (a 36-byte general header and a 14-byte view
// header, no magic). The first view is read: 8 bits a pixel, uncompressed,
// its pixels within the block; the resolution is the record's horizontal
// image resolution in pixels per centimetre or inch, as the record says.
// Anything else is refused with Failed and a message that says why.
base::Expected<FingerprintImage> ReadFingerImageRecord(std::span<const std::uint8_t> record);

// The words the Windows Biometric Framework's reject details
// (WINBIO_FP_TOO_HIGH ... WINBIO_FP_MERGE_FAILURE, 1 to 10) stand for, for a
// receptionist; a detail it does not know gives a general sentence.
std::string_view WinBioRejectText(std::uint32_t detail);

} // namespace korvex::platform
