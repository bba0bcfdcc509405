// The printing endpoints: the spooler's queues and the roles, a raw job to a
// role's printer, a receipt or a label composed for it, and a job's state.
// Every refusal is JSON with a "code" a page can act on, a "message" a
// person can read, and its own HTTP status.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/api/endpoints.h"
#include "core/api/json.h"
#include "core/api/router.h"
#include "core/printing/base64.h"
#include "core/printing/documents.h"
#include "core/printing/jobs.h"

namespace korvex::api {

namespace {

// The most JSON values a raw print request may hold: it has four members.
constexpr std::size_t kPrintRequestValues = 64;

using printing::Errc;

void refuse(Reply& reply, http::status status, std::string_view code, std::string_view message)
{
    std::string body;
    json::Writer(body)
        .BeginObject()
        .Key("code")
        .String(code)
        .Key("message")
        .String(message)
        .Key("status")
        .String("error")
        .EndObject()
        .Finish();
    reply.result(status);
    json::WriteReply(reply, std::move(body));
}

// The refusal for each printing error a job can meet.
void refuse(Reply& reply, const base::Error& error)
{
    struct Mapping {
        Errc Fault;
        http::status Status;
        std::string_view Code;
    };
    static constexpr Mapping kMappings[] = {
        {Errc::BadJobId, http::status::bad_request, "bad-job-id"},
        {Errc::NotConfigured, http::status::conflict, "not-configured"},
        {Errc::QueueMissing, http::status::failed_dependency, "queue-missing"},
        {Errc::TooLarge, http::status::payload_too_large, "too-large"},
        {Errc::QueueFull, http::status::service_unavailable, "queue-full"},
        {Errc::BadDocument, http::status::bad_request, "bad-document"},
        {Errc::WrongLanguage, http::status::conflict, "wrong-language"},
    };
    for (const Mapping& m : kMappings) {
        if (error.Code() == make_error_code(m.Fault)) {
            if (m.Fault == Errc::QueueFull)
                reply.set(http::field::retry_after, "5");
            refuse(reply, m.Status, m.Code, error.Message());
            return;
        }
    }
    refuse(reply, http::status::internal_server_error, "no-spooler", error.Message());
}

bool methodIs(const Request& request, std::initializer_list<std::string_view> methods)
{
    for (std::string_view m : methods)
        if (request.Message.method_string() == m)
            return true;
    return false;
}

// A media type of application/json, with parameters or without.
bool isJSON(std::string_view contentType)
{
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    constexpr std::string_view kJSON = "application/json";
    if (type.size() != kJSON.size())
        return false;
    for (std::size_t i = 0; i < type.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(type[i]))) != kJSON[i])
            return false;
    return true;
}

void writeJob(json::Writer& w, const printing::Job& job)
{
    w.BeginObject()
        .Key("jobId")
        .String(job.Id)
        .Key("queue")
        .String(job.Queue)
        .Key("state")
        .String(printing::JobStateName(job.State))
        .Key("spoolerJobId");
    if (job.SpoolerJob)
        w.Int(*job.SpoolerJob);
    else
        w.Null();
    w.Key("bytes").Int(static_cast<std::int64_t>(job.Bytes)).Key("error");
    if (job.Error.empty())
        w.Null();
    else
        w.String(job.Error);
    w.EndObject();
}

// What every print request must be before its body is read: a POST, from
// a page, in JSON.
bool admitted(Reply& reply, const Request& request)
{
    const auto& message = request.Message;
    if (!methodIs(request, {"POST"})) {
        refuse(reply, http::status::method_not_allowed, "method-not-allowed", "use POST");
        return false;
    }
    // The gate has checked an Origin that is there; printing also needs one
    // to be there: the bridge prints for the clinic's pages.
    if (message[http::field::origin].empty()) {
        refuse(reply, http::status::forbidden, "no-origin", "printing is for the clinic's web pages only");
        return false;
    }
    // A page must send its job as JSON, which makes the browser ask first
    // with a preflight.
    if (!isJSON(message[http::field::content_type])) {
        refuse(reply, http::status::unsupported_media_type, "not-json",
               "the print request must be sent as application/json");
        return false;
    }
    return true;
}

// The job's reply: 202 for a new job, 200 for a known jobId (nothing was
// printed this time). A composed job also says how many characters its
// printer's code table could not hold.
void accepted(Reply& reply, const printing::Submitted& submitted, std::optional<std::size_t> replaced)
{
    std::string body;
    json::Writer w(body);
    w.BeginObject().Key("job");
    writeJob(w, submitted.Record);
    if (replaced)
        w.Key("replaced").Int(static_cast<std::int64_t>(*replaced));
    w.Key("repeated").Bool(submitted.Repeated).Key("status").String("ok").EndObject().Finish();
    reply.result(submitted.Repeated ? http::status::ok : http::status::accepted);
    json::WriteReply(reply, std::move(body));
}

// A document's bytes for its role's printer, handed to its queue like a raw
// job; every refusal on the way is sent.
template <typename Document>
void printDocument(const Endpoints& endpoints, Reply& reply, base::Expected<Document> document,
                   base::Expected<printing::ComposedJob> (*composeFor)(const printing::Role&, const Document&),
                   std::string_view documentName)
{
    if (!document) {
        refuse(reply, http::status::bad_request, "bad-document", document.error().Message());
        return;
    }
    if (!printing::ValidJobId(document->JobID)) {
        refuse(reply, http::status::bad_request, "bad-job-id",
               "\"jobId\" is needed: 1 to 64 letters, digits, '.', '_' or '-'");
        return;
    }
    if (!endpoints.Printing) {
        refuse(reply, http::status::conflict, "not-configured", "printing is not set up on this computer");
        return;
    }
    auto role = endpoints.Printing->FindRole(document->Printer);
    if (!role) {
        refuse(reply, role.error());
        return;
    }
    auto composed = composeFor(**role, *document);
    if (!composed) {
        refuse(reply, composed.error());
        return;
    }
    const std::string& bytes = composed->Bytes;
    auto submitted = endpoints.Printing->Submit(document->Printer, document->JobID,
                                                std::vector<std::uint8_t>(bytes.begin(), bytes.end()), documentName);
    if (!submitted) {
        refuse(reply, submitted.error());
        return;
    }
    accepted(reply, *submitted, composed->Replaced);
}

const std::string* stringMember(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : it->get_ptr<const std::string*>();
}

} // namespace

void WriteRefusal(Reply& reply, http::status status, std::string_view code, std::string_view message)
{
    refuse(reply, status, code, message);
}

bool IsJSONMediaType(std::string_view contentType) { return isJSON(contentType); }

void HandlePrinters(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    if (!methodIs(request, {"GET", "HEAD"})) {
        refuse(reply, http::status::method_not_allowed, "method-not-allowed", "use GET");
        return;
    }
    std::vector<platform::PrintQueue> queues;
    if (endpoints.Printing) {
        // Listed afresh: a printer plugged in after start shows at once. The
        // spooler may take its time; the I/O pool adds a thread meanwhile.
        auto listed = endpoints.Printing->ListQueues();
        if (!listed) {
            refuse(reply, http::status::service_unavailable, "no-spooler",
                   "the print spooler cannot list its printers: " + listed.error().Message());
            return;
        }
        queues = std::move(*listed);
    }

    std::string body;
    json::Writer w(body);
    w.BeginObject().Key("queues").BeginArray();
    for (const auto& q : queues) {
        w.BeginObject()
            .Key("name")
            .String(q.Name)
            .Key("default")
            .Bool(q.IsDefault)
            .Key("port")
            .String(q.Port)
            .Key("driver")
            .String(q.Driver)
            .Key("offline")
            .Bool(q.Offline)
            .Key("paused")
            .Bool(q.Paused)
            .Key("error")
            .Bool(q.Error)
            .EndObject();
    }
    w.EndArray().Key("roles").BeginObject();
    for (auto kind : {printing::RoleKind::Receipt, printing::RoleKind::Label}) {
        w.Key(printing::RoleName(kind));
        const std::optional<printing::Role>* role =
            endpoints.Printing ? &endpoints.Printing->Configured().Get(kind) : nullptr;
        if (!role || !*role) {
            w.Null(); // simulated
            continue;
        }
        const printing::Role& r = **role;
        bool exists = std::ranges::any_of(queues, [&](const auto& q) { return q.Name == r.Queue; });
        w.BeginObject()
            .Key("queue")
            .String(r.Queue)
            .Key("address")
            .String(r.Address)
            .Key("language")
            .String(printing::LanguageName(r.Lang))
            .Key("exists")
            .Bool(!r.Queue.empty() && exists)
            .EndObject();
    }
    w.EndObject().Key("status").String("ok").EndObject().Finish();
    json::WriteReply(reply, std::move(body));
}

void HandlePrint(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    const auto& message = request.Message;
    if (!admitted(reply, request))
        return;

    nlohmann::json doc = base::ParseBoundedJson(message.body(), kPrintRequestValues).value_or(nlohmann::json());
    const std::string* printer = doc.is_object() ? stringMember(doc, "printer") : nullptr;
    const std::string* jobId = doc.is_object() ? stringMember(doc, "jobId") : nullptr;
    const std::string* data = doc.is_object() ? stringMember(doc, "data") : nullptr;
    const std::string* name = doc.is_object() ? stringMember(doc, "name") : nullptr;
    bool nameBad = doc.is_object() && doc.contains("name") && !name;
    if (!printer || !jobId || !data || nameBad) {
        refuse(reply, http::status::bad_request, "bad-request",
               "the print request must be a JSON object with the texts \"printer\", \"jobId\" and \"data\"");
        return;
    }
    if (!printing::ValidJobId(*jobId)) {
        refuse(reply, http::status::bad_request, "bad-job-id",
               "the job id must be 1 to 64 letters, digits, '.', '_' or '-'");
        return;
    }
    const std::size_t maxBytes =
        endpoints.Printing ? endpoints.Printing->Settings().MaxJobBytes : printing::JobsSettings{}.MaxJobBytes;
    if (printing::DecodedBase64Size(*data) > maxBytes) {
        refuse(reply, http::status::payload_too_large, "too-large",
               "the job is larger than " + std::to_string(maxBytes / 1024) + " KiB");
        return;
    }
    auto bytes = printing::DecodeBase64(*data, maxBytes);
    if (!bytes || bytes->empty()) {
        refuse(reply, http::status::bad_request, "bad-data", "\"data\" must be the job's bytes in standard base64");
        return;
    }
    if (!endpoints.Printing) {
        refuse(reply, http::status::conflict, "not-configured", "printing is not set up on this computer");
        return;
    }
    std::string documentName = name && !name->empty() ? *name : "Clinic " + *printer;
    auto submitted = endpoints.Printing->Submit(*printer, *jobId, std::move(*bytes), documentName);
    if (!submitted) {
        refuse(reply, submitted.error());
        return;
    }

    accepted(reply, *submitted, std::nullopt);
}

void HandlePrintReceipt(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    if (admitted(reply, request))
        printDocument(endpoints, reply, compose::ParseReceipt(request.Message.body()), printing::ComposeReceipt,
                      "Clinic receipt");
}

void HandlePrintLabel(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    if (admitted(reply, request))
        printDocument(endpoints, reply, compose::ParseLabel(request.Message.body()), printing::ComposeLabel,
                      "Clinic label");
}

void HandlePrintJob(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    if (!methodIs(request, {"GET", "HEAD"})) {
        refuse(reply, http::status::method_not_allowed, "method-not-allowed", "use GET");
        return;
    }
    std::string_view jobId = SplitTarget(request.Message.target()).Path.substr(kPrintJobsPrefix.size());
    std::optional<printing::Job> job;
    if (endpoints.Printing)
        job = endpoints.Printing->Find(jobId);
    if (!job) {
        refuse(reply, http::status::not_found, "unknown-job",
               "no print job with this id among the last " + std::to_string(printing::JobsSettings{}.KeptJobs) +
                   " jobs");
        return;
    }
    std::string body;
    json::Writer w(body);
    w.BeginObject().Key("job");
    writeJob(w, *job);
    w.Key("status").String("ok").EndObject().Finish();
    json::WriteReply(reply, std::move(body));
}

} // namespace korvex::api
