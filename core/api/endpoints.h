#pragma once

// The endpoints: each a free function from a request to its reply, over the
// few things it needs. A new endpoint is one function here and one row in
// the route table (router.cpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/config.h"
#include "core/api/transport.h"

namespace korvex::api {

// What the health endpoint and the status page list for each device. Name
// and Type are the plugin's own texts, valid while the registry holds it
// (for the life of the registry: plugins are never taken out).
struct DeviceHealthResponse {
    std::string_view Name;
    std::string_view Type;
    bool Connected = false;
    std::string State;

    bool operator==(const DeviceHealthResponse&) const = default;
};

// The last health body and what it was made of. Pages poll the health
// endpoint, and its body changes at most once a second unless a device
// changes its state. Thread-safe: an entry, once stored, never changes,
// and the last one is handed out without a lock.
class HealthCache {
public:
    struct Entry {
        std::int64_t Uptime = -1;
        std::vector<DeviceHealthResponse> Devices;
        std::string Body;
    };

    // The entry stored last, if any.
    std::shared_ptr<const Entry> Last() const;
    void Store(std::shared_ptr<const Entry> entry);

private:
    std::atomic<std::shared_ptr<const Entry>> last_;
};

// What the endpoints read, made once from the configuration and shared by
// every request. Thread-safe: only the health cache changes, under its lock.
struct Endpoints {
    explicit Endpoints(const Config& config);

    std::string Version;
    std::string Edition;
    base::Time StartTime;
    std::shared_ptr<plugin::Registry> Registry;
    LaunchFunc Launch;
    ClientDesktopFunc ClientDesktop;
    std::shared_ptr<printing::Jobs> Printing;    // may be null
    std::shared_ptr<plugin::Plugin> Fingerprint; // may be null
    // The clock that uptimes are read from.
    base::Time (*Now)() = base::Time::Now;
    mutable HealthCache Health;
    // A test page on its way, per printer role (receipt, label); shared with
    // the wait for its job, which may end after the server.
    std::shared_ptr<std::array<std::atomic<bool>, 2>> TestPageBusy =
        std::make_shared<std::array<std::atomic<bool>, 2>>();
};

using Endpoint = void (*)(const Endpoints& endpoints, Reply& reply, const Request& request);

void HandleHealth(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandleStatus(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandleTestPrint(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandleTestBarcode(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandleTestFingerprint(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandleTestEFD(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandleOpenURL(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandlePrinters(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandlePrint(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandlePrintReceipt(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandlePrintLabel(const Endpoints& endpoints, Reply& reply, const Request& request);
// The document drawn as its printer would print it, as a PNG; nothing is printed.
void HandlePreviewReceipt(const Endpoints& endpoints, Reply& reply, const Request& request);
void HandlePreviewLabel(const Endpoints& endpoints, Reply& reply, const Request& request);
// A fingerprint from the configured reader, as an 8-bit grey PNG.
void HandleFingerprintCapture(const Endpoints& endpoints, Reply& reply, const Request& request);
// Under kPrintJobsPrefix: the rest of the path, as the route table split
// it, is the job id.
void HandlePrintJob(const Endpoints& endpoints, Reply& reply, const Request& request, std::string_view jobId);
inline constexpr std::string_view kPrintJobsPrefix = "/api/print/jobs/";

// The device summary: for each plugin that the registry lists, Status with
// the request's context, then Name, then Type. The list is replaced; its
// memory resource lets a caller keep it off the heap.
using DeviceList = std::pmr::vector<DeviceHealthResponse>;
void DeviceSummary(const plugin::Registry& registry, const plugin::Context& ctx, DeviceList& devices);

// Whole seconds since start, truncated toward zero.
std::int64_t UptimeSeconds(const base::Time& start, const base::Time& now = base::Time::Now());

} // namespace korvex::api
