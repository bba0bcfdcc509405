#include "platform/spooler.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <cups/cups.h>
#include <dlfcn.h>

#include "base/text.h"

namespace korvex::platform {

namespace {

// libcups, loaded the first time the spooler is used: it brings some twenty
// libraries with it (TLS, Kerberos, D-Bus), 4 MiB resident that a bridge
// without printers would carry for nothing. Only its declarations come from
// its headers.
#define KORVEX_CUPS_FUNCTIONS(F)                                                                                       \
    F(cupsCancelJob2)                                                                                                  \
    F(cupsDoRequest)                                                                                                   \
    F(cupsEncryption)                                                                                                  \
    F(cupsFinishDocument)                                                                                              \
    F(cupsFreeDests)                                                                                                   \
    F(cupsGetDests2)                                                                                                   \
    F(cupsGetOption)                                                                                                   \
    F(cupsLastError)                                                                                                   \
    F(cupsLastErrorString)                                                                                             \
    F(cupsServer)                                                                                                      \
    F(cupsStartDocument)                                                                                               \
    F(cupsUser)                                                                                                        \
    F(cupsWriteRequestData)                                                                                            \
    F(httpAssembleURIf)                                                                                                \
    F(httpClose)                                                                                                       \
    F(httpConnect2)                                                                                                    \
    F(httpError)                                                                                                       \
    F(httpSetTimeout)                                                                                                  \
    F(ippAddString)                                                                                                    \
    F(ippAddStrings)                                                                                                   \
    F(ippDelete)                                                                                                       \
    F(ippFindAttribute)                                                                                                \
    F(ippGetCount)                                                                                                     \
    F(ippGetInteger)                                                                                                   \
    F(ippGetString)                                                                                                    \
    F(ippNewRequest)                                                                                                   \
    F(ippPort)

struct CupsLibrary {
#define KORVEX_CUPS_POINTER(name) decltype(&::name) name = nullptr;
    KORVEX_CUPS_FUNCTIONS(KORVEX_CUPS_POINTER)
#undef KORVEX_CUPS_POINTER
};

// The library, or why it cannot be used. Loaded once and kept for the
// process's life.
const base::Expected<CupsLibrary>& loadCups()
{
    static const base::Expected<CupsLibrary> library = []() -> base::Expected<CupsLibrary> {
        void* handle = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return base::Fail(std::string("the CUPS library cannot be loaded: ") + dlerror());
        CupsLibrary lib;
        const char* missing = nullptr;
        auto bind = [&](auto& pointer, const char* name) {
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(handle, name));
            if (!pointer && !missing)
                missing = name;
        };
#define KORVEX_CUPS_BIND(name) bind(lib.name, #name);
        KORVEX_CUPS_FUNCTIONS(KORVEX_CUPS_BIND)
#undef KORVEX_CUPS_BIND
        if (missing)
            return base::Fail(std::string("the CUPS library has no ") + missing);
        return lib;
    }();
    return library;
}

// The loaded library: each call into the spooler has made sure that it is
// (usable).
const CupsLibrary& lib() { return *loadCups(); }

base::Result usable()
{
    if (const auto& library = loadCups(); !library)
        return base::Fail(library.error());
    return {};
}

// Every call opens its own connection to the scheduler: libcups keeps its
// default connection and its last error per thread, and an http_t is not to
// be shared between threads, so a connection of the call's own is what makes
// the spooler safe to call from several threads at once.
struct HttpCloser {
    void operator()(http_t* http) const { lib().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

struct Dests {
    int count = 0;
    cups_dest_t* list = nullptr;
    Dests() = default;
    Dests(const Dests&) = delete;
    Dests& operator=(const Dests&) = delete;
    ~Dests() { lib().cupsFreeDests(count, list); }
};

struct IppDeleter {
    void operator()(ipp_t* ipp) const { lib().ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// How long a call waits for the scheduler at each step (the connection, and
// each wait to send or to receive) before it gives up. libcups would wait a
// minute and more on a scheduler that is stopped or hung: its socket takes
// the connection, and nothing answers.
constexpr int kStepLimitMs = 10000;

// libcups asks this when a wait has lasted the connection's time-out: give up.
int giveUp(http_t*, void*) { return 0; }

// The scheduler that libcups itself would use: CUPS_SERVER (a host name or a
// UNIX socket's path), then client.conf, then the local socket.
base::Expected<Http> connect()
{
    const char* server = lib().cupsServer();
    http_t* http = lib().httpConnect2(server, lib().ippPort(), nullptr, AF_UNSPEC, lib().cupsEncryption(), 1,
                                      kStepLimitMs, nullptr);
    if (!http)
        return base::Fail(base::Error("cannot reach the CUPS scheduler at " + base::Quote(server),
                                      std::error_code(errno ? errno : ECONNREFUSED, std::generic_category())));
    lib().httpSetTimeout(http, kStepLimitMs / 1000.0, giveUp, nullptr);
    return Http(http);
}

bool failed(ipp_status_t status) { return status > IPP_STATUS_OK_CONFLICTING; }

// The last error of this thread's libcups calls on the connection, with an
// unknown queue marked as such for the caller. A request that failed on the
// connection itself (a time-out, a reset) leaves libcups's own text at the
// system's last error, which may be "Success": the connection's error is
// the reason then.
std::string lastErrorText(http_t* http)
{
    if (int error = http ? lib().httpError(http) : 0; error != 0) {
        if (error == ETIMEDOUT)
            return "the scheduler did not answer within " + std::to_string(kStepLimitMs) + " ms";
        return std::generic_category().message(error);
    }
    return lib().cupsLastErrorString();
}

base::Error lastError(std::string_view what, std::string_view queue, http_t* http)
{
    std::string message = std::string(what) + " " + base::Quote(queue) + ": " + lastErrorText(http);
    if (lib().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return base::Error(std::move(message), std::make_error_code(std::errc::no_such_device));
    return base::Error(std::move(message));
}

std::string option(const cups_dest_t& dest, const char* name)
{
    const char* value = lib().cupsGetOption(name, dest.num_options, dest.options);
    return value ? value : "";
}

// A comma-separated keyword list, as cupsGetDests gives printer-state-reasons.
std::vector<std::string> splitKeywords(std::string_view list)
{
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (std::string_view word = list.substr(0, comma); !word.empty() && word != "none")
            out.emplace_back(word);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

// Cancels a job whose document did not reach the scheduler whole, on a
// connection of its own (the job's connection is in the middle of a request).
void cancelJob(std::string_view queue, int job)
{
    if (auto http = connect())
        lib().cupsCancelJob2(http->get(), std::string(queue).c_str(), job, 0);
}

// Create-Job on the scheduler itself. (cupsCreateJob would first look the
// name up among the destinations libcups knows, from lpoptions and the
// network too, and a name it cannot find would fail there with a local
// error in place of the scheduler's "not found".)
base::Expected<int> createJob(http_t* http, const std::string& queue, const std::string& title)
{
    char uri[HTTP_MAX_URI];
    lib().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                           queue.c_str());
    ipp_t* request = lib().ippNewRequest(IPP_OP_CREATE_JOB);
    lib().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    lib().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lib().cupsUser());
    lib().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    Ipp response(lib().cupsDoRequest(http, request, "/")); // takes the request
    ipp_attribute_t* id = response ? lib().ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
    if (failed(lib().cupsLastError()) || !id)
        return base::Fail(lastError("cannot create a job on the CUPS queue", queue, http));
    return lib().ippGetInteger(id, 0);
}

// libcups copies a document in pieces of this size, each sent and checked
// before the next.
constexpr std::size_t writePiece = 64 * 1024;

class CupsSpooler final : public Spooler {
public:
    base::Expected<std::vector<PrintQueue>> ListQueues() override
    {
        if (auto loaded = usable(); !loaded)
            return base::Fail(loaded.error());
        auto http = connect();
        if (!http)
            return base::Fail(http.error());
        Dests dests;
        dests.count = lib().cupsGetDests2(http->get(), &dests.list);
        if (dests.count == 0 && failed(lib().cupsLastError()) && lib().cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
            return base::Fail(base::Error("cannot list the CUPS queues: " + lastErrorText(http->get())));

        std::vector<PrintQueue> queues;
        for (const cups_dest_t& dest : std::span(dests.list, static_cast<std::size_t>(dests.count))) {
            if (dest.instance) // a saved set of options for a queue listed on its own as well
                continue;
            PrintQueue q;
            q.Name = dest.name;
            q.IsDefault = dest.is_default != 0;
            q.Port = option(dest, "device-uri");
            q.Driver = option(dest, "printer-make-and-model");
            auto reasons = splitKeywords(option(dest, "printer-state-reasons"));
            bool offline = std::any_of(reasons.begin(), reasons.end(),
                                       [](const std::string& r) { return r.starts_with("offline"); });
            // A stopped queue holds its jobs: stopped by someone (paused),
            // or by the scheduler because the device is gone (offline).
            bool stopped = option(dest, "printer-state") == std::to_string(IPP_PSTATE_STOPPED);
            q.Offline = offline;
            q.Paused = stopped && !offline;
            q.Error =
                std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) { return r.ends_with("-error"); });
            queues.push_back(std::move(q));
        }
        return queues;
    }

    base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view documentName,
                                         std::string_view data) override
    {
        if (auto refused = RefuseEmptyJob(data); !refused)
            return base::Fail(refused.error());
        if (auto loaded = usable(); !loaded)
            return base::Fail(loaded.error());
        auto http = connect();
        if (!http)
            return base::Fail(http.error());
        std::string name(queue);
        std::string title(documentName);

        auto created = createJob(http->get(), name, title);
        if (!created)
            return base::Fail(created.error());
        int job = *created;
        if (lib().cupsStartDocument(http->get(), name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE) {
            auto error = lastError("cannot send a document to the CUPS queue", queue, http->get());
            cancelJob(queue, job);
            return base::Fail(std::move(error));
        }
        for (std::size_t at = 0; at < data.size(); at += writePiece) {
            std::size_t n = std::min(writePiece, data.size() - at);
            if (lib().cupsWriteRequestData(http->get(), data.data() + at, n) != HTTP_STATUS_CONTINUE) {
                auto error = lastError("cannot write a job to the CUPS queue", queue, http->get());
                cancelJob(queue, job);
                return base::Fail(std::move(error));
            }
        }
        if (failed(lib().cupsFinishDocument(http->get(), name.c_str()))) {
            auto error = lastError("the CUPS queue did not take the job", queue, http->get());
            cancelJob(queue, job);
            return base::Fail(std::move(error));
        }
        return static_cast<std::uint32_t>(job);
    }

    base::Expected<SpoolJobState> JobState(std::string_view queue, std::uint32_t job) override
    {
        if (auto loaded = usable(); !loaded)
            return base::Fail(loaded.error());
        auto http = connect();
        if (!http)
            return base::Fail(http.error());
        char uri[HTTP_MAX_URI];
        lib().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%u", job);
        ipp_t* request = lib().ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        lib().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
        lib().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, lib().cupsUser());
        static const char* const wanted[] = {"job-state", "job-state-reasons", "job-printer-state-reasons"};
        lib().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(wanted),
                            nullptr, wanted);
        Ipp response(lib().cupsDoRequest(http->get(), request, "/")); // takes the request
        if (lib().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            return SpoolJobState::Unknown;
        if (!response || failed(lib().cupsLastError()))
            return base::Fail(lastError("cannot read the state of job " + std::to_string(job) + " on the CUPS queue",
                                        queue, http->get()));

        ipp_attribute_t* state = lib().ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
        if (!state)
            return SpoolJobState::Unknown;
        std::vector<std::string> reasons;
        for (const char* attr : {"job-state-reasons", "job-printer-state-reasons"})
            if (ipp_attribute_t* a = lib().ippFindAttribute(response.get(), attr, IPP_TAG_KEYWORD))
                for (int i = 0; i < lib().ippGetCount(a); ++i)
                    reasons.emplace_back(lib().ippGetString(a, i, nullptr));
        return CupsJobState(lib().ippGetInteger(state, 0), reasons);
    }
};

} // namespace

std::unique_ptr<Spooler> NewSystemSpooler() { return std::make_unique<CupsSpooler>(); }

} // namespace korvex::platform
