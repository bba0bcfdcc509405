#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/plugin/plugin.h"
#include "core/server/http.h"
#include "core/server/limits.h"

namespace korvex::server {

struct Config {
    std::string Version;
    std::string Edition;
    std::int32_t Port = 0;
    std::shared_ptr<plugin::Registry> Registry; // may be absent when passed to New
    base::Time StartTime;                       // zero: New takes the current time
    std::vector<std::string> AllowedOrigins;
    server::Limits Limits; // what one client is allowed
};

// The text of the error that Start returns after Stop.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

class HttpServer; // the serving machinery, private to the server

// What the health endpoint and the status page list for each device.
struct DeviceHealthResponse {
    std::string Name;
    std::string Type;
    bool Connected = false;
    std::string State;

    bool operator==(const DeviceHealthResponse&) const = default;
};

// The bridge's HTTP server on the IPv4 loopback address. One per process,
// shared between the entry point, the service hooks and the handlers.
// Start blocks while serving; Stop may be called from any thread, before,
// during or after Start.
class Server : public std::enable_shared_from_this<Server> {
public:
    static std::shared_ptr<Server> New(Config config);

    // The request gate around a freshly built route table. The handler
    // refers to this server and must not outlive it.
    HandlerFunc Handler();
    // The request gate alone, on a request's head: what the server asks
    // before it reads a body. Refers to this server likewise.
    AdmitFunc Admission() const;
    // Listens and serves until serving ends; always returns an error (the
    // listen error, or kErrServerClosed after Stop).
    base::Error Start();
    // Closes the listener, waits for the accept loop to end and cuts every
    // open connection at once. Does nothing before Start.
    base::Status Stop();
    // The port that the last successful Start listens on (the one the system
    // chose when Config.Port is 0); 0 before.
    std::uint16_t Port() const;

    const Config& config() const { return config_; }

    // The origin policy of the request gate.
    bool isOriginAllowed(std::string_view origin) const;

    void handleHealth(Reply& reply, const Request& request);
    void handleStatus(Reply& reply, const Request& request);
    void handleTestPrint(Reply& reply, const Request& request);
    void handleTestBarcode(Reply& reply, const Request& request);
    void handleTestFingerprint(Reply& reply, const Request& request);
    void handleTestEFD(Reply& reply, const Request& request);
    void handleOpenURL(Reply& reply, const Request& request);

    explicit Server(Config config) : config_(std::move(config)) {}

private:
    Config config_;

    // The last health body and what it was made of. Pages poll the health
    // endpoint, and its body changes at most once a second unless a device
    // changes its state.
    struct HealthBody {
        std::int64_t Uptime = -1;
        std::vector<DeviceHealthResponse> Devices;
        std::string Text;
    };
    std::mutex healthMu_; // guards lastHealth_
    HealthBody lastHealth_;

    // Declared after everything the handlers use: its end waits for the
    // handlers still running.
    mutable std::mutex mu; // guards httpServer (which owns the listener)
    std::shared_ptr<HttpServer> httpServer;
};

// The device summary: for each plugin that the registry lists, Status with
// the request's context, then Name, then Type.
std::vector<DeviceHealthResponse> DeviceSummary(const plugin::Registry& registry, const plugin::Context& ctx);

// Whole seconds since start, truncated toward zero.
std::int64_t UptimeSeconds(const base::Time& start, const base::Time& now = base::Time::Now());

// Hands a web address to the default browser (see platform/launcher.h).
void openInDefaultBrowser(std::string_view url);

} // namespace korvex::server
