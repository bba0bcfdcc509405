#include "platform/fingerprint.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <windows.h>

namespace korvex::platform {

namespace {

// The Windows Biometric Framework. mingw-w64 has no winbio.h and Wine has
// no winbio.dll, so the few types, values and calls used here are declared
// from Microsoft's documentation of winbio.h and winbio_types.h.
using WINBIO_SESSION_HANDLE = ULONG;
using WINBIO_UNIT_ID = ULONG;
using WINBIO_REJECT_DETAIL = ULONG;

struct WINBIO_BIR_DATA {
    ULONG Size;
    ULONG Offset; // from the start of the WINBIO_BIR
};
struct WINBIO_BIR {
    WINBIO_BIR_DATA HeaderBlock;
    WINBIO_BIR_DATA StandardDataBlock;
    WINBIO_BIR_DATA VendorDataBlock;
    WINBIO_BIR_DATA SignatureBlock;
};

constexpr ULONG kTypeFingerprint = 0x00000008; // WINBIO_TYPE_FINGERPRINT
constexpr ULONG kPoolSystem = 1;               // WINBIO_POOL_SYSTEM
constexpr ULONG kFlagRaw = 0x00000001;         // WINBIO_FLAG_RAW
constexpr UCHAR kNoPurpose = 0;                // WINBIO_NO_PURPOSE_AVAILABLE
constexpr UCHAR kDataFlagRaw = 0x20;           // WINBIO_DATA_FLAG_RAW

constexpr HRESULT kCanceled = static_cast<HRESULT>(0x80098004);       // WINBIO_E_CANCELED
constexpr HRESULT kCaptureAborted = static_cast<HRESULT>(0x80098006); // WINBIO_E_CAPTURE_ABORTED
constexpr HRESULT kBadCapture = static_cast<HRESULT>(0x80098008);     // WINBIO_E_BAD_CAPTURE
constexpr HRESULT kDeviceBusy = static_cast<HRESULT>(0x80098010);     // WINBIO_E_DEVICE_BUSY

extern "C" {
using WinBioOpenSession_t = HRESULT(WINAPI*)(ULONG, ULONG, ULONG, WINBIO_UNIT_ID*, SIZE_T, GUID*,
                                             WINBIO_SESSION_HANDLE*);
using WinBioCloseSession_t = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE);
using WinBioCaptureSample_t = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE, UCHAR, UCHAR, WINBIO_UNIT_ID*, WINBIO_BIR**,
                                               SIZE_T*, WINBIO_REJECT_DETAIL*);
using WinBioCancel_t = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE);
using WinBioFree_t = HRESULT(WINAPI*)(PVOID);
using WinBioAcquireFocus_t = HRESULT(WINAPI*)();
using WinBioReleaseFocus_t = HRESULT(WINAPI*)();
using WinBioEnumBiometricUnits_t = HRESULT(WINAPI*)(ULONG, void**, SIZE_T*);
}

struct WinBio {
    WinBioOpenSession_t OpenSession = nullptr;
    WinBioCloseSession_t CloseSession = nullptr;
    WinBioCaptureSample_t CaptureSample = nullptr;
    WinBioCancel_t Cancel = nullptr;
    WinBioFree_t Free = nullptr;
    WinBioAcquireFocus_t AcquireFocus = nullptr;
    WinBioReleaseFocus_t ReleaseFocus = nullptr;
    WinBioEnumBiometricUnits_t EnumBiometricUnits = nullptr;
};

tl::unexpected<base::Error> fail(FingerprintErrc code, std::string message)
{
    return base::Fail(base::Error(std::move(message), code));
}

std::string hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

constexpr const char* kNeedsService = "the fingerprint reader needs the bridge installed as a service";

// winbio.dll from the system folder only, loaded once: a DLL of that name
// in the program's folder would otherwise be taken. Missing (Wine, or an
// edition without the framework): no reader.
const base::Expected<WinBio>& loadWinBio()
{
    static const base::Expected<WinBio> library = []() -> base::Expected<WinBio> {
        HMODULE module = LoadLibraryExW(L"winbio.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module)
            return base::Fail(
                base::Error("this system has no Windows Biometric Framework (winbio.dll)", FingerprintErrc::NoReader));
        WinBio lib;
        const char* missing = nullptr;
        auto bind = [&](auto& pointer, const char* name) {
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
                reinterpret_cast<void*>(GetProcAddress(module, name)));
            if (!pointer && !missing)
                missing = name;
        };
        bind(lib.OpenSession, "WinBioOpenSession");
        bind(lib.CloseSession, "WinBioCloseSession");
        bind(lib.CaptureSample, "WinBioCaptureSample");
        bind(lib.Cancel, "WinBioCancel");
        bind(lib.Free, "WinBioFree");
        bind(lib.AcquireFocus, "WinBioAcquireFocus");
        bind(lib.ReleaseFocus, "WinBioReleaseFocus");
        bind(lib.EnumBiometricUnits, "WinBioEnumBiometricUnits");
        if (missing)
            return base::Fail(base::Error(std::string("winbio.dll has no ") + missing, FingerprintErrc::NoReader));
        return lib;
    }();
    return library;
}

// What the framework hands out, given back to it on every way out.
struct WinBioFreer {
    const WinBio* lib;
    void operator()(void* memory) const
    {
        if (memory)
            lib->Free(memory);
    }
};

// How many fingerprint units the framework lists.
base::Expected<SIZE_T> countUnits(const WinBio& lib)
{
    void* schemas = nullptr;
    SIZE_T count = 0;
    HRESULT hr = lib.EnumBiometricUnits(kTypeFingerprint, &schemas, &count);
    std::unique_ptr<void, WinBioFreer> held(schemas, WinBioFreer{&lib});
    if (FAILED(hr))
        return fail(FingerprintErrc::NoReader, "the biometric service cannot list its readers (" + hex(hr) + ")");
    return count;
}

// A raw session on the system pool, closed with its owner.
class Session {
public:
    explicit Session(const WinBio& lib) : lib_(lib) { }
    ~Session()
    {
        if (open_)
            lib_.CloseSession(handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    base::Result Open()
    {
        HRESULT hr = lib_.OpenSession(kTypeFingerprint, kPoolSystem, kFlagRaw, nullptr, 0, nullptr, &handle_);
        if (hr == E_ACCESSDENIED)
            return fail(FingerprintErrc::NeedsService, kNeedsService);
        if (FAILED(hr))
            return fail(FingerprintErrc::NoReader, "the fingerprint reader cannot be opened (" + hex(hr) + ")");
        open_ = true;
        return {};
    }
    WINBIO_SESSION_HANDLE Handle() const { return handle_; }

private:
    const WinBio& lib_;
    WINBIO_SESSION_HANDLE handle_ = 0;
    bool open_ = false;
};

// The focus a process without a window must hold to capture; given back
// with its owner.
class Focus {
public:
    explicit Focus(const WinBio& lib) : lib_(lib) { }
    ~Focus()
    {
        if (held_)
            lib_.ReleaseFocus();
    }
    Focus(const Focus&) = delete;
    Focus& operator=(const Focus&) = delete;

    base::Result Acquire()
    {
        HRESULT hr = lib_.AcquireFocus();
        if (hr == E_ACCESSDENIED)
            return fail(FingerprintErrc::NeedsService, kNeedsService);
        if (FAILED(hr))
            return fail(FingerprintErrc::Failed, "the fingerprint reader's focus cannot be taken (" + hex(hr) + ")");
        held_ = true;
        return {};
    }

private:
    const WinBio& lib_;
    bool held_ = false;
};

// Cancels the session's capture once the time is up or the caller is gone:
// WinBioCaptureSample blocks its thread until then.
class Watcher {
public:
    Watcher(const WinBio& lib, WINBIO_SESSION_HANDLE session, std::chrono::milliseconds timeout,
            const std::function<bool()>& cancelled)
        : thread_([&lib, session, deadline = std::chrono::steady_clock::now() + timeout, &cancelled, this] {
              std::unique_lock lock(mu_);
              while (!stopping_) {
                  bool gone = true;
                  try {
                      gone = cancelled();
                  } catch (...) {
                  }
                  if (gone || std::chrono::steady_clock::now() >= deadline) {
                      (gone ? callerGone_ : timedOut_).store(true);
                      lib.Cancel(session);
                      return;
                  }
                  wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
              }
          })
    { }
    bool CallerGone() const { return callerGone_.load(); }
    bool TimedOut() const { return timedOut_.load(); }
    void Stop()
    {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    // A flag rather than the thread's stop token: the stop callback that
    // would wake a condition_variable_any can deadlock in this build's
    // libstdc++, whose atomic waits have no system wait to stand on.
    std::mutex mu_;
    bool stopping_ = false; // guarded by mu_
    std::condition_variable wake_;
    std::atomic<bool> callerGone_{false};
    std::atomic<bool> timedOut_{false};
    std::jthread thread_; // last: started once the rest is made
};

class WinBioSource : public FingerprintSource {
public:
    base::Expected<FingerprintImage> Capture(std::chrono::milliseconds timeout,
                                             const std::function<bool()>& cancelled) override
    {
        const auto& library = loadWinBio();
        if (!library)
            return base::Fail(library.error());
        const WinBio& lib = *library;
        auto units = countUnits(lib);
        if (!units)
            return base::Fail(units.error());
        if (*units == 0)
            return fail(FingerprintErrc::NoReader, "no fingerprint reader is attached");
        Session session(lib);
        if (auto opened = session.Open(); !opened)
            return base::Fail(opened.error());
        Focus focus(lib);
        if (auto taken = focus.Acquire(); !taken)
            return base::Fail(taken.error());

        WINBIO_UNIT_ID unit = 0;
        WINBIO_BIR* sample = nullptr;
        SIZE_T size = 0;
        WINBIO_REJECT_DETAIL reject = 0;
        Watcher watcher(lib, session.Handle(), timeout, cancelled);
        HRESULT hr = lib.CaptureSample(session.Handle(), kNoPurpose, kDataFlagRaw, &unit, &sample, &size, &reject);
        watcher.Stop();
        std::unique_ptr<WINBIO_BIR, WinBioFreer> held(sample, WinBioFreer{&lib});

        // A sample that came as the caller left goes unread.
        if (watcher.CallerGone())
            return fail(FingerprintErrc::Cancelled, "the capture was cancelled: its caller went away");
        if (FAILED(hr) && watcher.TimedOut())
            return fail(FingerprintErrc::TimedOut, "no finger was placed on the reader in time");
        if (hr == kCanceled || hr == kCaptureAborted)
            return fail(FingerprintErrc::Cancelled, "the capture was cancelled");
        if (hr == E_ACCESSDENIED)
            return fail(FingerprintErrc::NeedsService, kNeedsService);
        if (hr == kBadCapture)
            return fail(FingerprintErrc::Rejected, std::string(WinBioRejectText(reject)));
        if (hr == kDeviceBusy)
            return fail(FingerprintErrc::Busy, "the fingerprint reader is in use by another program");
        if (FAILED(hr))
            return fail(FingerprintErrc::Failed, "the fingerprint reader failed (" + hex(hr) + ")");
        if (!sample || size < sizeof(WINBIO_BIR))
            return fail(FingerprintErrc::Failed, "the fingerprint reader gave no sample");

        const WINBIO_BIR_DATA block = sample->StandardDataBlock;
        if (block.Offset > size || block.Size > size - block.Offset)
            return fail(FingerprintErrc::Failed, "the reader's sample is shorter than its own blocks say");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(sample) + block.Offset;
        return ReadFingerImageRecord(std::span<const std::uint8_t>(bytes, block.Size));
    }

    ReaderProbe Probe() override
    {
        const auto& library = loadWinBio();
        if (!library)
            return {ReaderState::Unavailable, "", library.error().Message()};
        auto units = countUnits(*library);
        if (!units)
            return {ReaderState::Unavailable, "", units.error().Message()};
        if (*units == 0)
            return {ReaderState::NotAttached, "", "no fingerprint reader is attached"};
        Session session(*library);
        if (auto opened = session.Open(); !opened) {
            bool needsService = opened.error().Code() == FingerprintErrc::NeedsService;
            return {needsService ? ReaderState::NeedsService : ReaderState::NotAttached, "", opened.error().Message()};
        }
        return {ReaderState::Ready, "Windows Biometric Framework fingerprint reader", ""};
    }
};

} // namespace

std::unique_ptr<FingerprintSource> NewSystemFingerprintSource() { return std::make_unique<WinBioSource>(); }

} // namespace korvex::platform
