#include "core/api/router.h"

#include <algorithm>
#include <array>
#include <string>

#include <boost/beast/core/string.hpp>

#include "base/text.h"
#include "core/api/json_writer.h"

namespace korvex::api {

namespace {

// An endpoint whose path goes on past its row's: the rest is its argument.
using ArgumentEndpoint = void (*)(const Endpoints&, Reply&, const Request&, std::string_view argument);

struct RouteEntry {
    std::string_view Path;
    Endpoint Handle = nullptr;
    HeadRules Rules = {};
    ArgumentEndpoint HandleArgument = nullptr; // set instead of Handle for a path that goes on
};

// Print requests come from the clinic's pages, as JSON. A request's
// refusal on its head ends its connection (its body is never read), so a
// route that reads no body declares no content type.
constexpr HeadRules kPrintJSON = {Methods::Post, true, true, "printing", "the print request"};
constexpr HeadRules kCaptureJSON = {Methods::Post, true, true, "fingerprint capture", "the capture request"};
constexpr HeadRules kRead = {Methods::Get};

constexpr std::array kRoutes = {
    RouteEntry{"/health", HandleHealth},
    RouteEntry{"/status", HandleStatus},
    RouteEntry{"/api/devices", HandleHealth},
    RouteEntry{"/api/devices/test-print", HandleTestPrint},
    RouteEntry{"/api/devices/test-barcode", HandleTestBarcode},
    RouteEntry{"/api/devices/test-fingerprint", HandleTestFingerprint},
    RouteEntry{"/api/devices/test-efd", HandleTestEFD},
    RouteEntry{"/api/system/open-url", HandleOpenURL},
    RouteEntry{"/api/printers", HandlePrinters, kRead},
    RouteEntry{"/api/print", HandlePrint, kPrintJSON},
    RouteEntry{"/api/print/receipt", HandlePrintReceipt, kPrintJSON},
    RouteEntry{"/api/print/label", HandlePrintLabel, kPrintJSON},
    RouteEntry{"/api/print/receipt/preview", HandlePreviewReceipt, kPrintJSON},
    RouteEntry{"/api/print/label/preview", HandlePreviewLabel, kPrintJSON},
    RouteEntry{"/api/fingerprint/capture", HandleFingerprintCapture, kCaptureJSON},
    RouteEntry{kPrintJobsPrefix, nullptr, kRead, HandlePrintJob},
};

const RouteEntry* findRoute(std::string_view path)
{
    for (const auto& route : kRoutes) {
        bool matches =
            route.HandleArgument ? path.starts_with(route.Path) && path.size() > route.Path.size() : route.Path == path;
        if (matches)
            return &route;
    }
    return nullptr;
}

// The path that a request is routed by: the authority form of CONNECT names
// none at all.
std::string_view routedPath(std::string_view method, std::string_view target, const Target& t)
{
    if (method == "CONNECT" && !t.Absolute && (target.empty() || target.front() != '/'))
        return {};
    return t.Path;
}

// A media type of application/json, with parameters or without.
bool isJSON(std::string_view contentType)
{
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    return boost::beast::iequals(type, "application/json");
}

// True for a path that CleanPath gives back unchanged: rooted, and without
// an empty, "." or ".." segment but for a final empty one.
bool isClean(std::string_view p)
{
    if (p.empty() || p.front() != '/')
        return false;
    for (std::size_t start = 1; start < p.size();) {
        std::size_t end = std::min(p.find('/', start), p.size());
        std::string_view segment = p.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::string CleanPath(std::string_view p)
{
    std::string rooted;
    if (p.empty() || p.front() != '/')
        rooted = "/";
    rooted.append(p);
    p = rooted;

    std::string out = "/";
    const std::size_t n = p.size();
    for (std::size_t r = 1; r < n;) {
        if (p[r] == '/') {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2;
            // Back up to the previous slash; nothing is above the root.
            std::size_t w = out.size();
            if (w > 1) {
                --w;
                while (w > 1 && out[w] != '/')
                    --w;
                out.resize(w);
            }
        } else {
            if (out.size() > 1)
                out += '/';
            for (; r < n && p[r] != '/'; ++r)
                out += p[r];
        }
    }
    if (p.back() == '/' && out.size() > 1)
        out += '/';
    return out;
}

namespace {

// Bytes that cannot stand in a header value as they are, percent-encoded.
std::string escapeForHeader(std::string_view s)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

void redirect(Reply& reply, const Request& request, std::string_view cleaned, std::string_view query)
{
    std::string location(cleaned);
    if (!query.empty()) {
        location += '?';
        location.append(query);
    }
    auto method = request.Message.method_string();
    bool hadContentType = reply.count(http::field::content_type) > 0;
    // A browser reads "/\\host" as "//host", another site: the backslash
    // goes percent-encoded there.
    if (location.starts_with("/\\"))
        location.replace(1, 1, "%5C");
    reply.set(http::field::location, escapeForHeader(location));
    if (!hadContentType && (method == "GET" || method == "HEAD"))
        reply.set(http::field::content_type, "text/html; charset=utf-8");
    reply.result(http::status::moved_permanently);
    // HEAD gets GET's header fields, its Content-Length among them; the
    // body is left out as it goes on the wire.
    if (!hadContentType && (method == "GET" || method == "HEAD"))
        reply.body() = "<a href=\"" + base::EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
}

} // namespace

bool AdmitToRoute(Reply& reply, const HeadView& head)
{
    // A preflight carries none of what it asks about; "*" names no route.
    if (head.Method == "OPTIONS" || head.GlobalOptions)
        return true;
    std::string_view path = routedPath(head.Method, head.Target.Path, head.Target);
    const RouteEntry* route = findRoute(path);
    if (!route)
        return true;
    const HeadRules& rules = route->Rules;
    bool methodAllowed = rules.Allowed == Methods::Any ||
                         (rules.Allowed == Methods::Get && (head.Method == "GET" || head.Method == "HEAD")) ||
                         (rules.Allowed == Methods::Post && head.Method == "POST");
    if (!methodAllowed) {
        json::WriteRefusal(reply, http::status::method_not_allowed, "method-not-allowed",
                           rules.Allowed == Methods::Get ? "use GET" : "use POST");
        return false;
    }
    if (rules.OriginRequired && head.Origin.empty()) {
        json::WriteRefusal(reply, http::status::forbidden, "no-origin",
                           std::string(rules.Activity) + " is for the clinic's web pages only");
        return false;
    }
    if (rules.JSONBody && !isJSON(head.ContentType)) {
        json::WriteRefusal(reply, http::status::unsupported_media_type, "not-json",
                           std::string(rules.RequestName) + " must be sent as application/json");
        return false;
    }
    return true;
}

void Route(const Endpoints& endpoints, Reply& reply, const Request& request, const Target& t)
{
    const auto& message = request.Message;
    if (message.method_string() == "OPTIONS") {
        reply.result(http::status::no_content);
        return;
    }
    std::string_view target = message.target();
    if (target == "*") {
        // "*" names no resource: only "OPTIONS *" means something, and the
        // server answers that one itself.
        if (message.version() >= 11)
            reply.set(http::field::connection, "close");
        reply.result(http::status::bad_request);
        return;
    }

    // CONNECT's path is matched as it comes.
    std::string_view path = routedPath(message.method_string(), target, t);
    if (message.method_string() != "CONNECT") {
        if (!isClean(path)) {
            std::string cleaned = CleanPath(path);
            if (cleaned != path) {
                redirect(reply, request, cleaned, t.Query);
                return;
            }
        }
    }

    if (const RouteEntry* route = findRoute(path)) {
        if (route->HandleArgument)
            route->HandleArgument(endpoints, reply, request, path.substr(route->Path.size()));
        else
            route->Handle(endpoints, reply, request);
        return;
    }
    WritePlainError(reply, "404 page not found", http::status::not_found);
}

} // namespace korvex::api
