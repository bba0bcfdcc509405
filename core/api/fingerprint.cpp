// The fingerprint capture endpoint: a page asks the real reader for one
// sample and gets it as a PNG in JSON. Every refusal is in the printing
// endpoints' shape, with a "code" of its own.

#include "platform/fingerprint.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "core/api/endpoints.h"
#include "core/api/json_writer.h"

namespace korvex::api {

namespace {

using platform::FingerprintErrc;

// {"timeoutMs": n} has one member; room for a few unknown ones.
constexpr std::size_t kCaptureRequestValues = 16;
constexpr std::int64_t kMaxTimeoutMs = 60000;
constexpr std::int64_t kDefaultTimeoutMs = 15000;

void refuse(Reply& reply, http::status status, std::string_view code, std::string_view message)
{
    reply.set(http::field::cache_control, "no-store");
    json::WriteRefusal(reply, status, code, message);
}

// The refusal for each way a capture can end without a sample.
void refuse(Reply& reply, const base::Error& error)
{
    struct Mapping {
        FingerprintErrc Fault;
        http::status Status;
        std::string_view Code;
    };
    static constexpr Mapping kMappings[] = {
        {FingerprintErrc::NoReader, http::status::failed_dependency, "no-reader"},
        {FingerprintErrc::Busy, http::status::conflict, "busy"},
        // Not 408: a browser takes that for an idle connection's end and
        // sends the request again, which would start another capture.
        {FingerprintErrc::TimedOut, http::status::gateway_timeout, "no-finger"},
        {FingerprintErrc::Rejected, http::status::unprocessable_entity, "rejected"},
        {FingerprintErrc::NeedsService, http::status::forbidden, "needs-service"},
        {FingerprintErrc::Cancelled, http::status::service_unavailable, "cancelled"},
    };
    for (const Mapping& m : kMappings) {
        if (error.Code() == make_error_code(m.Fault)) {
            if (m.Fault == FingerprintErrc::Busy)
                reply.set(http::field::retry_after, "1");
            refuse(reply, m.Status, m.Code, error.Message());
            return;
        }
    }
    refuse(reply, http::status::bad_gateway, "reader-error", error.Message());
}

// The number in a metadata text, when it is one.
bool isWholeNumber(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

void HandleFingerprintCapture(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    // POST, an Origin and JSON are the route's rules, checked on the head.
    const auto& message = request.Message;
    auto doc = base::ParseBoundedJson(message.body(), kCaptureRequestValues);
    std::int64_t timeoutMs = kDefaultTimeoutMs;
    bool good = doc && doc->is_object();
    if (good) {
        if (auto it = doc->find("timeoutMs"); it != doc->end()) {
            good = it->is_number_integer() && it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= kMaxTimeoutMs;
            if (good)
                timeoutMs = it->get<std::int64_t>();
        }
    }
    if (!good) {
        refuse(reply, http::status::bad_request, "bad-request",
               "the capture request must be a JSON object, with \"timeoutMs\" a whole number from 1 to 60000 if "
               "given");
        return;
    }
    if (!endpoints.Fingerprint) {
        refuse(reply, http::status::conflict, "not-configured",
               "the fingerprint reader is not set up on this computer");
        return;
    }

    // The capture waits for a finger on this I/O thread; the pool adds a
    // thread meanwhile, and the request's context ends it if the page goes.
    const plugin::Params params{{"timeoutMs", std::to_string(timeoutMs)}};
    if (request.Watch)
        request.Watch->WatchClient(request.Context);
    auto captured = endpoints.Fingerprint->Capture(request.Context, &params);
    if (!captured) {
        refuse(reply, captured.error());
        return;
    }
    const plugin::MetadataMap empty;
    const plugin::MetadataMap& metadata = captured->Metadata ? *captured->Metadata : empty;
    auto number = [&](const char* key) -> std::int64_t {
        auto it = metadata.find(key);
        return it != metadata.end() && isWholeNumber(it->second) ? std::stoll(it->second) : 0;
    };

    std::string image;
    base::AppendBase64(image, captured->Data);
    std::string& body = json::BeginReply(reply);
    body.reserve(image.size() + 256);
    json::Writer w(body);
    w.BeginObject().Key("status").String("ok").Key("image").String(image);
    w.Key("width").Int(number("width")).Key("height").Int(number("height")).Key("dpi").Int(number("dpi"));
    w.Key("quality").BeginObject();
    constexpr std::string_view kQuality = "quality.";
    for (const auto& [key, value] : metadata) {
        if (!key.starts_with(kQuality))
            continue;
        w.Key(std::string_view(key).substr(kQuality.size()));
        if (isWholeNumber(value))
            w.Int(std::stoll(value));
        else
            w.String(value);
    }
    w.EndObject();
    if (auto sensor = metadata.find("sensor"); sensor != metadata.end())
        w.Key("sensor").String(sensor->second);
    w.EndObject().Finish();
    reply.set(http::field::cache_control, "no-store");
}

} // namespace korvex::api
