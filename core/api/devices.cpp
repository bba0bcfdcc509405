#include <optional>
#include <string>
#include <string_view>

#include "core/api/endpoints.h"
#include "core/api/json.h"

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
};

// The clinic application tells the outcomes apart by "status", never by the
// HTTP status: every reply goes out as 200.
void runDeviceTest(const Endpoints& endpoints, Reply& reply, const Request& request, const DeviceTest& test)
{
    std::string body;
    json::Writer w(body);

    auto device = endpoints.Registry->Get(test.instance);
    if (!device) {
        w.BeginObject().Key("message").String(test.notFound).Key("status").String("error").EndObject().Finish();
        json::WriteReply(reply, std::move(body));
        return;
    }

    auto result = device->Capture(request.Context, test.params ? &*test.params : nullptr);
    if (!result) {
        std::string message(test.failed);
        message += ": ";
        message += result.error().Message();
        w.BeginObject().Key("message").String(message).Key("status").String("error").EndObject().Finish();
        json::WriteReply(reply, std::move(body));
        return;
    }

    // Members in byte order of their keys, as for any map-shaped body.
    w.BeginObject();
    if (test.withData) {
        std::string_view data(reinterpret_cast<const char*>(result->Data.data()), result->Data.size());
        w.Key("data").String(data);
    }
    w.Key("details")
        .StringMap(result->Metadata)
        .Key("message")
        .String(test.succeeded)
        .Key("status")
        .String("ok")
        .EndObject()
        .Finish();
    json::WriteReply(reply, std::move(body));
}

} // namespace

void HandleTestPrint(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    runDeviceTest(endpoints, reply, request,
                  {"thermal-receipt-printer", plugin::Params{{"title", "Clinic Test Receipt"}}, true,
                   "Thermal receipt test print succeeded", "Thermal receipt test print failed",
                   "Thermal printer not found"});
}

void HandleTestBarcode(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    runDeviceTest(endpoints, reply, request,
                  {"barcode-label-printer", plugin::Params{{"type", "sample_label"}}, true,
                   "Barcode label test print succeeded", "Barcode label test print failed",
                   "Barcode printer not found"});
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
