#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_mutex.h"

namespace korvex::plugin {

// The context of the request on whose behalf a device operation runs: its
// cancellation and the time it began.
using base::Context;

// A capture parameter: a value that can say whether it holds text.
class Value {
public:
    Value() = default; // holds no text
    Value(std::string text) : text_(std::move(text)) { }
    Value(const char* text) : text_(std::string(text)) { }

    bool IsText() const { return text_.has_value(); }
    const std::string& Text() const { return *text_; }

private:
    std::optional<std::string> text_;
};

// Capture parameters. A capture is given a pointer to them, null when there
// are none; an absent map behaves as an empty one.
using Params = std::map<std::string, Value>;
using MetadataMap = std::map<std::string, std::string>;

struct DeviceStatus {
    bool Connected = false;
    std::string State;
    // Fixed text that outlives the status: a constant, or the plugin's own.
    std::string_view Details;
    std::chrono::system_clock::time_point LastSeen; // UTC
};

struct CaptureResult {
    std::vector<std::uint8_t> Data;
    std::string MimeType;
    std::optional<MetadataMap> Metadata; // absent: the capture returned no map
};

// A device status together with the error that may come with it: a listing
// still shows Connected and State of a status whose error is set.
struct StatusReport {
    DeviceStatus Status;
    std::optional<base::Error> Error;
};

// The contract of a device driver. Every implementation must be safe for
// concurrent calls on one object.
class Plugin {
public:
    virtual ~Plugin() = default;

    virtual base::Expected<CaptureResult> Capture(const Context& ctx, const Params* params) = 0;
    virtual base::Expected<bool> Detect(const Context& ctx) = 0;
    // The instance name: unique in a registry, constant and kept by the
    // plugin for its whole life (the view stays valid as long as it does).
    virtual std::string_view Name() const = 0;
    virtual StatusReport Status(const Context& ctx) = 0;
    // Constant, and kept like the name.
    virtual std::string_view Type() const = 0;
};

// The process-wide table of drivers by instance name. Get and List hand out
// the registered objects themselves. Thread-safe: Register takes the lock
// exclusively, Get and List shared.
class Registry {
public:
    base::Result Register(std::shared_ptr<Plugin> plugin);
    std::shared_ptr<Plugin> Get(std::string_view name) const; // null when not registered
    // Every registered plugin, each once, in the order of registration: a
    // snapshot that later registrations leave as it is. Never null. Taking
    // one costs a reference count, not a copy: pages poll the listing.
    using Listing = std::shared_ptr<const std::vector<std::shared_ptr<Plugin>>>;
    Listing List() const;

private:
    mutable base::SharedMutex mu_;
    // Looked up by any text, without making a string of it.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::shared_ptr<Plugin>, NameHash, std::equal_to<>> plugins_;
    // Registration order, for a stable listing; replaced, never changed.
    Listing order_ = std::make_shared<const std::vector<std::shared_ptr<Plugin>>>();
};

std::shared_ptr<Registry> NewRegistry();

} // namespace korvex::plugin
