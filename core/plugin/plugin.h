#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace korvex::plugin {

// Carries the cancellation, and an optional deadline, of the request on whose
// behalf a device operation runs. The background context is never cancelled
// and has no deadline. Copies share one state. Thread-safe.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    // The background context.
    Context() = default;
    static Context Background() { return {}; }
    // A context that Cancel() ends, optionally also at a deadline.
    static Context WithCancel(std::optional<Clock::time_point> deadline = std::nullopt);

    void Cancel() const;
    // True once cancelled or past the deadline.
    bool Done() const;
    std::optional<Clock::time_point> Deadline() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A capture parameter: a dynamic value that can say whether it holds text.
class Value {
public:
    Value() = default;
    Value(std::string text) : v_(std::move(text)) {}
    Value(const char* text) : v_(std::string(text)) {}
    Value(std::int64_t number) : v_(number) {}
    Value(int number) : v_(std::int64_t{number}) {}
    Value(double number) : v_(number) {}
    Value(bool flag) : v_(flag) {}

    bool IsText() const { return std::holds_alternative<std::string>(v_); }
    const std::string& Text() const { return std::get<std::string>(v_); }

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string> v_;
};

// Capture parameters. A capture is given a pointer to them, null when there
// are none; an absent map behaves as an empty one.
using Params = std::map<std::string, Value>;
using MetadataMap = std::map<std::string, std::string>;

struct DeviceStatus {
    bool Connected = false;
    std::string State;
    std::string Details;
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
    // The instance name: unique in a registry and constant.
    virtual std::string Name() const = 0;
    virtual StatusReport Status(const Context& ctx) = 0;
    virtual std::string Type() const = 0;
};

// The process-wide table of drivers by instance name. Get and List hand out
// the registered objects themselves. Thread-safe: Register takes the lock
// exclusively, Get and List shared.
class Registry {
public:
    base::Status Register(std::shared_ptr<Plugin> plugin);
    std::shared_ptr<Plugin> Get(const std::string& name) const; // null when not registered
    // A snapshot of every registered plugin, each once. The order is that of
    // registration, the same from call to call.
    std::vector<std::shared_ptr<Plugin>> List() const;

private:
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Plugin>> plugins;
    std::vector<std::shared_ptr<Plugin>> order; // registration order, for a stable listing
};

std::shared_ptr<Registry> NewRegistry();

} // namespace korvex::plugin
