#include "platform/fingerprint.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include <dlfcn.h>

namespace korvex::platform {

namespace {

// libfprint 2, loaded the first time a reader is asked for: with GLib, GIO,
// GUsb and libusb it is some ten libraries that a bridge without a reader
// would carry for nothing. Its headers pull in GLib's, so the few types and
// calls used here are declared from its documentation; their ABI has been
// stable since 2.0.
extern "C" {
using gboolean = int;
using guint = unsigned int;
using GQuark = std::uint32_t;
using gpointer = void*;
using GSourceFunc = gboolean (*)(gpointer);
struct GError {
    GQuark domain;
    int code;
    char* message;
};
struct GPtrArray {
    gpointer* pdata;
    guint len;
};
struct GMainContext;
struct GCancellable;
struct FpContext;
struct FpDevice;
struct FpImage;

using fp_context_new_t = FpContext* (*)();
using fp_context_get_devices_t = GPtrArray* (*)(FpContext*);
using fp_device_get_name_t = const char* (*)(FpDevice*);
using fp_device_open_sync_t = gboolean (*)(FpDevice*, GCancellable*, GError**);
using fp_device_close_sync_t = gboolean (*)(FpDevice*, GCancellable*, GError**);
using fp_device_capture_sync_t = FpImage* (*)(FpDevice*, gboolean, GCancellable*, GError**);
using fp_image_get_width_t = guint (*)(FpImage*);
using fp_image_get_height_t = guint (*)(FpImage*);
using fp_image_get_data_t = const unsigned char* (*)(FpImage*, std::size_t*);
using fp_image_get_minutiae_t = GPtrArray* (*)(FpImage*);
using quark_t = GQuark (*)();
using g_cancellable_new_t = GCancellable* (*)();
using g_cancellable_cancel_t = void (*)(GCancellable*);
using g_object_ref_t = gpointer (*)(gpointer);
using g_object_unref_t = void (*)(gpointer);
using g_error_free_t = void (*)(GError*);
using g_timeout_add_t = guint (*)(guint, GSourceFunc, gpointer);
using g_source_remove_t = gboolean (*)(guint);
using g_main_context_iteration_t = gboolean (*)(GMainContext*, gboolean);
}

// The domains' codes used here (FpDeviceRetry, FpDeviceError, GIOErrorEnum).
constexpr int kRetryGeneral = 0, kRetryTooShort = 1, kRetryCenterFinger = 2, kRetryRemoveFinger = 3;
constexpr int kDeviceErrorBusy = 4, kDeviceErrorRemoved = 0x100;
constexpr int kIoErrorCancelled = 19;

#define KORVEX_FPRINT_FUNCTIONS(F)                                                                                     \
    F(fp_context_new)                                                                                                  \
    F(fp_context_get_devices)                                                                                          \
    F(fp_device_get_name)                                                                                              \
    F(fp_device_open_sync)                                                                                             \
    F(fp_device_close_sync)                                                                                            \
    F(fp_device_capture_sync)                                                                                          \
    F(fp_image_get_width)                                                                                              \
    F(fp_image_get_height)                                                                                             \
    F(fp_image_get_data)                                                                                               \
    F(fp_image_get_minutiae)                                                                                           \
    F(g_cancellable_new)                                                                                               \
    F(g_cancellable_cancel)                                                                                            \
    F(g_object_ref)                                                                                                    \
    F(g_object_unref)                                                                                                  \
    F(g_error_free)                                                                                                    \
    F(g_timeout_add)                                                                                                   \
    F(g_source_remove)                                                                                                 \
    F(g_main_context_iteration)

struct FprintLibrary {
#define KORVEX_FPRINT_POINTER(name) name##_t name = nullptr;
    KORVEX_FPRINT_FUNCTIONS(KORVEX_FPRINT_POINTER)
#undef KORVEX_FPRINT_POINTER
    quark_t fp_device_retry_quark = nullptr;
    quark_t fp_device_error_quark = nullptr;
    quark_t g_io_error_quark = nullptr;
};

// The library, or why it cannot be used; loaded once and kept. GLib and GIO
// are found through libfprint's own dependencies.
const base::Expected<FprintLibrary>& loadFprint()
{
    static const base::Expected<FprintLibrary> library = []() -> base::Expected<FprintLibrary> {
        void* handle = dlopen("libfprint-2.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return base::Fail(std::string("the fingerprint library (libfprint 2) cannot be loaded: ") + dlerror());
        FprintLibrary lib;
        const char* missing = nullptr;
        auto bind = [&](auto& pointer, const char* name) {
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(handle, name));
            if (!pointer && !missing)
                missing = name;
        };
#define KORVEX_FPRINT_BIND(name) bind(lib.name, #name);
        KORVEX_FPRINT_FUNCTIONS(KORVEX_FPRINT_BIND)
        KORVEX_FPRINT_BIND(fp_device_retry_quark)
        KORVEX_FPRINT_BIND(fp_device_error_quark)
        KORVEX_FPRINT_BIND(g_io_error_quark)
#undef KORVEX_FPRINT_BIND
        if (missing)
            return base::Fail(std::string("the fingerprint library has no ") + missing);
        return lib;
    }();
    return library;
}

tl::unexpected<base::Error> fail(FingerprintErrc code, std::string message)
{
    return base::Fail(base::Error(std::move(message), code));
}

// What a capture that libfprint ended with an error means for the person
// at the reader.
tl::unexpected<base::Error> captureError(const FprintLibrary& lib, const GError& error)
{
    std::string detail = error.message ? error.message : "";
    if (error.domain == lib.fp_device_retry_quark()) {
        switch (error.code) {
        case kRetryTooShort:
            return fail(FingerprintErrc::Rejected,
                        "the finger was lifted too soon: place it again and hold it until it is read");
        case kRetryCenterFinger:
            return fail(FingerprintErrc::Rejected, "the finger was not in the middle of the reader: place it again");
        case kRetryRemoveFinger:
            return fail(FingerprintErrc::Rejected, "lift the finger off the reader and place it again");
        case kRetryGeneral:
        default:
            return fail(FingerprintErrc::Rejected,
                        "the print was not clear: clean the glass and the finger, and place it again");
        }
    }
    if (error.domain == lib.fp_device_error_quark()) {
        if (error.code == kDeviceErrorRemoved)
            return fail(FingerprintErrc::NoReader, "the fingerprint reader was unplugged");
        if (error.code == kDeviceErrorBusy)
            return fail(FingerprintErrc::Busy, "the fingerprint reader is in use by another program");
    }
    return fail(FingerprintErrc::Failed, "the fingerprint reader failed: " + detail);
}

// A capture's watch, run by the main loop that libfprint's synchronous calls
// turn: it cancels the capture once the time is up or the caller is gone.
struct Watch {
    const FprintLibrary* Lib;
    GCancellable* Cancellable;
    std::chrono::steady_clock::time_point Deadline;
    const std::function<bool()>* Cancelled;
    bool TimedOut = false;
    bool CallerGone = false;

    static gboolean Tick(gpointer data)
    {
        auto* watch = static_cast<Watch*>(data);
        // An exception never crosses into GLib: a caller's check that throws
        // counts as the caller gone.
        bool gone = true;
        try {
            gone = (*watch->Cancelled)();
        } catch (...) {
        }
        if (gone)
            watch->CallerGone = true;
        else if (std::chrono::steady_clock::now() >= watch->Deadline)
            watch->TimedOut = true;
        if (watch->CallerGone || watch->TimedOut)
            watch->Lib->g_cancellable_cancel(watch->Cancellable);
        return 1; // G_SOURCE_CONTINUE: removed by its owner
    }
};

class FprintSource : public FingerprintSource {
public:
    ~FprintSource() override
    {
        std::lock_guard lock(mu());
        if (context_)
            loadFprint()->g_object_unref(context_);
    }

    base::Expected<FingerprintImage> Capture(std::chrono::milliseconds timeout,
                                             const std::function<bool()>& cancelled) override
    {
        std::lock_guard lock(mu());
        auto device = firstDevice();
        if (!device)
            return base::Fail(device.error());
        const FprintLibrary& lib = *loadFprint();
        FpDevice* dev = static_cast<FpDevice*>(lib.g_object_ref(*device));

        Watch watch{&lib, lib.g_cancellable_new(), std::chrono::steady_clock::now() + timeout, &cancelled};
        const guint source = lib.g_timeout_add(100, &Watch::Tick, &watch);
        base::Expected<FingerprintImage> result = fail(FingerprintErrc::Failed, "not captured");
        GError* error = nullptr;
        if (!lib.fp_device_open_sync(dev, watch.Cancellable, &error)) {
            result = ended(lib, watch, error, "the fingerprint reader cannot be opened: ");
            // An open cancelled late may have finished in the driver all the
            // same; a reader that is not open refuses the close, harmlessly.
            close(lib, dev);
        } else {
            FpImage* image = lib.fp_device_capture_sync(dev, 1, watch.Cancellable, &error);
            result = image ? copy(lib, image) : ended(lib, watch, error, "");
            if (image)
                lib.g_object_unref(image);
            close(lib, dev);
        }
        if (error)
            lib.g_error_free(error);
        lib.g_source_remove(source);
        lib.g_object_unref(watch.Cancellable);
        lib.g_object_unref(dev);
        return result;
    }

    ReaderProbe Probe() override
    {
        std::lock_guard lock(mu());
        auto device = firstDevice();
        if (!device) {
            bool unavailable = !loadFprint();
            return {unavailable ? ReaderState::Unavailable : ReaderState::NotAttached, "", device.error().Message()};
        }
        const char* name = loadFprint()->fp_device_get_name(*device);
        return {ReaderState::Ready, name ? name : "", ""};
    }

private:
    // Every use of libfprint, from any thread, one at a time: libfprint and
    // the main context that its synchronous calls turn are not to be used
    // from two threads at once.
    static std::mutex& mu()
    {
        static std::mutex m;
        return m;
    }

    // The first reader that libfprint lists, after the main context has
    // handled what is pending (readers plugged in or out since).
    base::Expected<FpDevice*> firstDevice()
    {
        const auto& library = loadFprint();
        if (!library)
            return fail(FingerprintErrc::NoReader, library.error().Message());
        const FprintLibrary& lib = *library;
        if (!context_)
            context_ = lib.fp_context_new();
        for (int i = 0; i < 100 && lib.g_main_context_iteration(nullptr, 0); ++i) {
        }
        GPtrArray* devices = lib.fp_context_get_devices(context_);
        if (!devices || devices->len == 0)
            return fail(FingerprintErrc::NoReader, "no fingerprint reader is attached");
        return static_cast<FpDevice*>(devices->pdata[0]);
    }

    // Closed even when the capture was cancelled, so that the reader is free
    // for the next caller. A reader still winding a cancelled capture down
    // refuses as busy: its main context is turned until it is done.
    static void close(const FprintLibrary& lib, FpDevice* dev)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            GError* error = nullptr;
            if (lib.fp_device_close_sync(dev, nullptr, &error))
                return;
            const bool busy = error && error->domain == lib.fp_device_error_quark() && error->code == kDeviceErrorBusy;
            if (error)
                lib.g_error_free(error);
            if (!busy || std::chrono::steady_clock::now() >= deadline)
                return;
            for (int i = 0; i < 100 && lib.g_main_context_iteration(nullptr, 0); ++i) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static base::Expected<FingerprintImage> copy(const FprintLibrary& lib, FpImage* image)
    {
        const std::int64_t width = lib.fp_image_get_width(image), height = lib.fp_image_get_height(image);
        std::size_t size = 0;
        const unsigned char* data = lib.fp_image_get_data(image, &size);
        if (width <= 0 || height <= 0 || width * height > kMaxFingerprintPixels ||
            static_cast<std::int64_t>(size) < width * height || !data)
            return fail(FingerprintErrc::Failed, "the fingerprint reader gave an image of an unusable size");
        FingerprintImage out;
        out.Width = static_cast<int>(width);
        out.Height = static_cast<int>(height);
        out.Pixels.assign(data, data + width * height);
        // The minutiae that libfprint found in the image while checking it:
        // its own measure of a usable print.
        if (GPtrArray* minutiae = lib.fp_image_get_minutiae(image))
            out.Quality.emplace_back("minutiae", std::to_string(minutiae->len));
        return out;
    }

    static tl::unexpected<base::Error> ended(const FprintLibrary& lib, const Watch& watch, const GError* error,
                                             std::string_view what)
    {
        if (watch.CallerGone)
            return fail(FingerprintErrc::Cancelled, "the capture was cancelled: its caller went away");
        if (watch.TimedOut)
            return fail(FingerprintErrc::TimedOut, "no finger was placed on the reader in time");
        if (!error)
            return fail(FingerprintErrc::Failed, std::string(what) + "libfprint gave no reason");
        if (error->domain == lib.g_io_error_quark() && error->code == kIoErrorCancelled)
            return fail(FingerprintErrc::Cancelled, "the capture was cancelled");
        auto mapped = captureError(lib, *error);
        if (!what.empty() && mapped.value().Code() == make_error_code(FingerprintErrc::Failed))
            return fail(FingerprintErrc::Failed, std::string(what) + (error->message ? error->message : ""));
        return mapped;
    }

    FpContext* context_ = nullptr;
};

} // namespace

std::unique_ptr<FingerprintSource> NewSystemFingerprintSource() { return std::make_unique<FprintSource>(); }

} // namespace korvex::platform
