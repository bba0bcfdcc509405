#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/host_name.hpp>

#include "core/api/endpoints.h"
#include "core/api/json_writer.h"
#include "core/http/responder.h"
#include "core/printing/documents.h"
#include "core/printing/jobs.h"
#include "platform/clock.h"

namespace korvex::api {

namespace {

// One device test endpoint: the device it exercises and what it says.
struct DeviceTest {
    std::string_view instance;
    std::optional<plugin::Params> params; // absent: the capture gets no map
    bool withData;                        // whether the reply carries the captured bytes
    std::string_view succeeded;
    std::string_view failed; // followed by ": " and the capture's error
    std::string_view notFound;
    // The printer role whose real printer, when one is set, prints a real
    // test page instead of the simulated capture; and the reply's "data"
    // then, the simulated device's own text.
    std::optional<printing::RoleKind> role = std::nullopt;
    std::string_view printed = {};
};

void writeFailure(Reply& reply, const DeviceTest& test, std::string_view why)
{
    std::string message(test.failed);
    message += ": ";
    message += why;
    std::string body;
    json::Writer(body).BeginObject().Key("message").String(message).Key("status").String("error").EndObject().Finish();
    json::WriteReply(reply, std::move(body));
}

void writeSuccess(Reply& reply, const DeviceTest& test, std::optional<std::string_view> data,
                  const std::optional<plugin::MetadataMap>& details)
{
    // Members in byte order of their keys, as for any map-shaped body.
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    if (data)
        w.Key("data").String(*data);
    w.Key("details")
        .StringMap(details)
        .Key("message")
        .String(test.succeeded)
        .Key("status")
        .String("ok")
        .EndObject()
        .Finish();
    json::WriteReply(reply, std::move(body));
}

// How long a test page's reply waits for the spooler to take the job.
constexpr auto kTestPageWait = std::chrono::seconds(5);

std::string computerName()
{
    boost::system::error_code ec;
    std::string name = boost::asio::ip::host_name(ec);
    return ec || name.empty() ? "this computer" : name;
}

std::string statusPageAddress(const Request& request)
{
    // The gate let only a loopback Host through.
    std::string_view host = request.Message[http::field::host];
    return "http://" + std::string(host.empty() ? "127.0.0.1:8765" : host) + "/status";
}

// The turn of one role's test page, given back when the page is on its way.
class TestPageTurn {
public:
    TestPageTurn(std::shared_ptr<std::array<std::atomic<bool>, 2>> busy, std::size_t role)
        : busy_(std::move(busy)), role_(role)
    { }
    TestPageTurn(const TestPageTurn&) = delete;
    TestPageTurn& operator=(const TestPageTurn&) = delete;
    ~TestPageTurn() { (*busy_)[role_] = false; }

private:
    std::shared_ptr<std::array<std::atomic<bool>, 2>> busy_;
    std::size_t role_;
};

// The reply to a test page whose job was accepted: its job as the spooler or
// the printer took it, or as it was submitted when that did not come in time.
void writeTestPage(Reply& reply, const DeviceTest& test, const printing::Job& job, std::size_t replaced)
{
    if (job.State == printing::JobState::Error) {
        writeFailure(reply, test, job.Error);
        return;
    }
    plugin::MetadataMap details{
        {"bytes", std::to_string(job.Bytes)},
        {"jobId", job.Id},
        {"queue", job.Queue},
        {"replaced", std::to_string(replaced)},
        {"state", std::string(printing::JobStateName(job.State))},
        {"status", printing::HandedOver(job) ? "printed" : "waiting"},
    };
    writeSuccess(reply, test, test.printed, details);
}

// A real test page on the role's printer, answered as the device test is:
// "ok" once the spooler has the job (or the time to wait for it is over),
// with the job in "details"; "error" when the page cannot be printed.
void printTestPage(const Endpoints& endpoints, Reply& reply, const Request& request, const printing::Role& role,
                   const DeviceTest& test, std::shared_ptr<TestPageTurn> turn)
{
    auto composed = printing::ComposeTestPage(role, {endpoints.Version, endpoints.Edition,
                                                     platform::FormatRFC3339Local(std::chrono::system_clock::now()),
                                                     computerName(), statusPageAddress(request)});
    if (!composed) {
        writeFailure(reply, test, composed.error().Message());
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string jobId = "test-" + std::string(printing::RoleName(role.Kind)) + "-" +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    auto submitted =
        endpoints.Printing->Submit(printing::RoleName(role.Kind), jobId, std::move(composed->Bytes),
                                   role.Kind == printing::RoleKind::Receipt ? "Test receipt" : "Test label");
    if (!submitted) {
        writeFailure(reply, test, submitted.error().Message());
        return;
    }
    if (!request.Later) {
        writeTestPage(reply, test, submitted->Record, composed->Replaced);
        return;
    }
    // Until the spooler holds the job, or a network printer took it and said
    // what it makes of it; a printer that is switched off takes seconds to
    // say so, which the reply waits for without its I/O thread.
    endpoints.Printing->WhenHandedOver(
        jobId, std::chrono::steady_clock::now() + kTestPageWait,
        [responder = request.Later->Defer(), test, job = submitted->Record, replaced = composed->Replaced,
         turn = std::move(turn)](std::optional<printing::Job> handed) mutable {
            turn.reset();
            responder.Complete([test, job = handed.value_or(std::move(job)), replaced](Reply& reply) {
                writeTestPage(reply, test, job, replaced);
            });
        });
}

// The clinic application tells the outcomes apart by "status", never by the
// HTTP status: every reply goes out as 200.
void runDeviceTest(const Endpoints& endpoints, Reply& reply, const Request& request, const DeviceTest& test)
{
    if (test.role && endpoints.Printing) {
        if (const auto& role = endpoints.Printing->Configured().Get(*test.role)) {
            // One test page per role on its way, however many pages ask.
            const auto kind = static_cast<std::size_t>(*test.role);
            if ((*endpoints.TestPageBusy)[kind].exchange(true)) {
                writeFailure(reply, test, "a test page for this printer is on its way already; try again shortly");
                return;
            }
            auto turn = std::make_shared<TestPageTurn>(endpoints.TestPageBusy, kind);
            printTestPage(endpoints, reply, request, *role, test, std::move(turn));
            return;
        }
    }

    auto device = endpoints.Registry->Get(test.instance);
    if (!device) {
        std::string body;
        json::Writer(body)
            .BeginObject()
            .Key("message")
            .String(test.notFound)
            .Key("status")
            .String("error")
            .EndObject()
            .Finish();
        json::WriteReply(reply, std::move(body));
        return;
    }

    // A real reader waits for a finger: a page that goes ends the wait.
    if (request.Watch)
        request.Watch->WatchClient(request.Context);
    auto result = device->Capture(request.Context, test.params ? &*test.params : nullptr);
    if (!result) {
        writeFailure(reply, test, result.error().Message());
        return;
    }

    std::optional<std::string_view> data;
    if (test.withData)
        data = std::string_view(reinterpret_cast<const char*>(result->Data.data()), result->Data.size());
    writeSuccess(reply, test, data, result->Metadata);
}

} // namespace

void HandleTestPrint(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    runDeviceTest(endpoints, reply, request,
                  {"thermal-receipt-printer", plugin::Params{{"title", "Clinic Test Receipt"}}, true,
                   "Thermal receipt test print succeeded", "Thermal receipt test print failed",
                   "Thermal printer not found", printing::RoleKind::Receipt, "PRINT_SUCCESS"});
}

void HandleTestBarcode(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    runDeviceTest(endpoints, reply, request,
                  {"barcode-label-printer", plugin::Params{{"type", "sample_label"}}, true,
                   "Barcode label test print succeeded", "Barcode label test print failed", "Barcode printer not found",
                   printing::RoleKind::Label, "LABEL_PRINT_SUCCESS"});
}

void HandleTestFingerprint(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    runDeviceTest(endpoints, reply, request,
                  {"digitalpersona-4500", std::nullopt, false, "Fingerprint sample scanned successfully",
                   "Fingerprint sample scan failed", "Fingerprint reader not found"});
}

void HandleTestEFD(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    runDeviceTest(endpoints, reply, request,
                  {"tra-efd-vfd", std::nullopt, false, "TRA EFD fiscal signing verified",
                   "TRA EFD fiscal signing failed", "TRA EFD machine not found"});
}

} // namespace korvex::api
