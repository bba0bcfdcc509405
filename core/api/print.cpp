// The printing endpoints: the spooler's queues and the roles, a raw job to a
// role's printer, a receipt or a label composed for it, and a job's state.
// Every refusal is JSON with a "code" a page can act on, a "message" a
// person can read, and its own HTTP status.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "core/api/endpoints.h"
#include "core/api/json_writer.h"
#include "core/api/router.h"
#include "core/http/budget.h"
#include "core/preview/preview.h"
#include "core/printing/documents.h"
#include "core/printing/jobs.h"

namespace korvex::api {

namespace {

// The most JSON values a raw print request may hold: it has four members.
constexpr std::size_t kPrintRequestValues = 64;
// A job's name as the spooler shows it: an IPP name holds 255 bytes, and a
// longer one fails the job only once it reaches the spooler.
constexpr std::size_t kMaxJobNameBytes = 255;
// The most a preview request may hold: the document's own most and the
// printer's few settings beside it.
constexpr std::size_t kPreviewRequestValues = 16 * 1024 + 64;

using printing::Errc;

void refuse(Reply& reply, http::status status, std::string_view code, std::string_view message)
{
    json::WriteRefusal(reply, status, code, message);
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
    auto submitted =
        endpoints.Printing->Submit(document->Printer, document->JobID, std::move(composed->Bytes), documentName);
    if (!submitted) {
        refuse(reply, submitted.error());
        return;
    }
    accepted(reply, *submitted, composed->Replaced);
}

// A preview request: the document as it is printed, and beside it the
// printer's settings under settingsKey (the roles file's members), taken out
// so that the document is read by the very rules that read it for printing.
struct PreviewRequest {
    std::string Document;
    std::optional<nlohmann::json> Settings;
};

PreviewRequest splitPreview(const std::string& body, const char* settingsKey)
{
    auto doc = base::ParseBoundedJson(body, kPreviewRequestValues);
    if (!doc || !doc->is_object() || !doc->contains(settingsKey))
        return {body, std::nullopt}; // the document's reader says what is wrong, if anything
    PreviewRequest out;
    out.Settings = std::move((*doc)[settingsKey]);
    doc->erase(settingsKey);
    out.Document = doc->dump();
    return out;
}

// The printer a preview is drawn for: the role's, when one is configured,
// else the roles file's defaults for the role the document names; the
// request's settings over either. Refuses as printing does for a printer
// that is neither a role nor a role's queue.
std::optional<printing::Role> previewRole(const Endpoints& endpoints, Reply& reply, std::string_view printer,
                                          const std::optional<nlohmann::json>& settings, const char* settingsKey)
{
    std::optional<printing::Role> role;
    base::Error missing(base::Quote(printer) + " is neither a printer role nor the queue of one", Errc::NotConfigured);
    if (endpoints.Printing) {
        if (auto found = endpoints.Printing->FindRole(printer))
            role = **found;
        else
            missing = found.error();
    }
    for (auto kind : {printing::RoleKind::Receipt, printing::RoleKind::Label}) {
        if (!role && printer == printing::RoleName(kind)) {
            role.emplace();
            role->Kind = kind;
            role->Lang = kind == printing::RoleKind::Receipt ? printing::Language::EscPos : printing::Language::Zpl;
        }
    }
    if (!role) {
        refuse(reply, missing);
        return std::nullopt;
    }
    if (settings) {
        if (auto applied = printing::ApplySettings(*settings, settingsKey, *role); !applied) {
            refuse(reply, http::status::bad_request, "bad-settings", applied.error().Message());
            return std::nullopt;
        }
    }
    return role;
}

// Holds bytes of memory beside the body, from the budget that all requests
// share.
bool previewRoom(Reply& reply, const Request& request, std::size_t bytes)
{
    if (!request.Held || request.Held->AtLeast(request.Message.body().size() + bytes))
        return true;
    reply.set(http::field::retry_after, "5");
    refuse(reply, http::status::service_unavailable, "busy",
           "the bridge holds too many requests at once to draw a preview now");
    return false;
}

void answerPng(Reply& reply, const Request& request, const preview::Picture& picture)
{
    if (!previewRoom(reply, request, picture.Bits.size() + preview::PngBytes(picture)))
        return;
    auto png = picture::EncodePng(picture.View());
    if (!png) {
        refuse(reply, http::status::internal_server_error, "no-preview", png.error().Message());
        return;
    }
    reply.set(http::field::content_type, "image/png");
    reply.set(http::field::cache_control, "no-store");
    reply.body() = std::move(*png);
}

// A document's preview: read and refused exactly as for printing, composed
// for the printer as for printing, then drawn; nothing is queued or kept.
template <typename Document>
void previewDocument(const Endpoints& endpoints, Reply& reply, const Request& request, const char* settingsKey,
                     base::Expected<Document> (*parse)(std::string_view),
                     base::Expected<printing::ComposedJob> (*composeFor)(const printing::Role&, const Document&),
                     base::Expected<preview::Picture> (*draw)(const printing::Role&, const Document&,
                                                              const printing::ComposedJob&),
                     int (*widthDots)(const printing::Role&))
{
    const PreviewRequest split = splitPreview(request.Message.body(), settingsKey);
    auto document = parse(split.Document);
    if (!document) {
        refuse(reply, http::status::bad_request, "bad-document", document.error().Message());
        return;
    }
    // A preview is no job: a jobId is not needed, but one given is checked
    // as printing checks it, so that what previews also prints.
    if (!document->JobID.empty() && !printing::ValidJobId(document->JobID)) {
        refuse(reply, http::status::bad_request, "bad-job-id",
               "\"jobId\" is needed: 1 to 64 letters, digits, '.', '_' or '-'");
        return;
    }
    auto role = previewRole(endpoints, reply, document->Printer, split.Settings, settingsKey);
    if (!role)
        return;
    auto composed = composeFor(*role, *document);
    if (!composed) {
        refuse(reply, composed.error());
        return;
    }
    if (auto fits = printing::FitsJob(composed->Bytes.size(),
                                      endpoints.Printing ? endpoints.Printing->Settings() : printing::JobsSettings{});
        !fits) {
        refuse(reply, fits.error());
        return;
    }
    if (!previewRoom(reply, request, preview::DrawingBytes(widthDots(*role))))
        return;
    auto picture = draw(*role, *document, *composed);
    if (!picture) {
        refuse(reply, http::status::bad_request, "bad-document", picture.error().Message());
        return;
    }
    answerPng(reply, request, *picture);
}

int receiptWidth(const printing::Role& role) { return role.PaperWidthDots; }
int labelWidth(const printing::Role& role) { return role.WidthMm * role.Dpmm; }

base::Expected<preview::Picture> drawReceipt(const printing::Role& role, const compose::Receipt&,
                                             const printing::ComposedJob& composed)
{
    return preview::DrawEscPos(composed.Bytes, {role.PaperWidthDots, role.Table});
}

base::Expected<preview::Picture> drawLabel(const printing::Role& role, const compose::Label& label,
                                           const printing::ComposedJob&)
{
    return preview::DrawLabel(label,
                              {static_cast<double>(role.WidthMm), static_cast<double>(role.HeightMm), role.Dpmm});
}

const std::string* stringMember(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : it->get_ptr<const std::string*>();
}

} // namespace

void HandlePrinters(const Endpoints& endpoints, Reply& reply, const Request&)
{
    printing::Listing listing;
    listing.Fresh = true;
    if (endpoints.Printing) {
        // Listed afresh where the spooler answers in time, so that a printer
        // plugged in after start shows at once; else the last listing, with
        // its age. The listing is made off the I/O threads.
        auto listed = endpoints.Printing->ListQueues();
        if (!listed) {
            reply.set(http::field::retry_after, "5");
            refuse(reply, http::status::service_unavailable, "no-spooler",
                   "the print spooler cannot list its printers: " + listed.error().Message());
            return;
        }
        listing = std::move(*listed);
    }
    const auto& queues = listing.Queues;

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
    w.EndObject()
        .Key("fresh")
        .Bool(listing.Fresh)
        .Key("ageMs")
        .Int(listing.Age.count())
        .Key("status")
        .String("ok")
        .EndObject()
        .Finish();
    json::WriteReply(reply, std::move(body));
}

void HandlePrint(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    // The route's rules (a POST, from a page, in JSON) were checked on the
    // head, before the body was read.
    const auto& message = request.Message;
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
    if (name && name->size() > kMaxJobNameBytes) {
        refuse(reply, http::status::bad_request, "bad-request",
               "\"name\" is at most " + std::to_string(kMaxJobNameBytes) + " bytes; it has " +
                   std::to_string(name->size()));
        return;
    }
    const std::size_t maxBytes =
        endpoints.Printing ? endpoints.Printing->Settings().MaxJobBytes : printing::JobsSettings{}.MaxJobBytes;
    if (base::DecodedBase64Size(*data) > maxBytes) {
        refuse(reply, http::status::payload_too_large, "too-large",
               "the job is larger than " + std::to_string(maxBytes / 1024) + " KiB");
        return;
    }
    auto bytes = base::DecodeBase64(*data, maxBytes);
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
    printDocument(endpoints, reply, compose::ParseReceipt(request.Message.body()), printing::ComposeReceipt,
                  "Clinic receipt");
}

void HandlePrintLabel(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    printDocument(endpoints, reply, compose::ParseLabel(request.Message.body()), printing::ComposeLabel,
                  "Clinic label");
}

void HandlePreviewReceipt(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    previewDocument(endpoints, reply, request, "paper", compose::ParseReceipt, printing::ComposeReceipt, drawReceipt,
                    receiptWidth);
}

void HandlePreviewLabel(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    previewDocument(endpoints, reply, request, "label", compose::ParseLabel, printing::ComposeLabel, drawLabel,
                    labelWidth);
}

void HandlePrintJob(const Endpoints& endpoints, Reply& reply, const Request&, std::string_view jobId)
{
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
