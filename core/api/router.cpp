#include "core/api/router.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace korvex::api {

namespace {

struct RouteEntry {
    std::string_view Path;
    Endpoint Handle;
};

constexpr std::array kRoutes = {
    RouteEntry{"/health", HandleHealth},
    RouteEntry{"/status", HandleStatus},
    RouteEntry{"/api/devices", HandleHealth},
    RouteEntry{"/api/devices/test-print", HandleTestPrint},
    RouteEntry{"/api/devices/test-barcode", HandleTestBarcode},
    RouteEntry{"/api/devices/test-fingerprint", HandleTestFingerprint},
    RouteEntry{"/api/devices/test-efd", HandleTestEFD},
    RouteEntry{"/api/system/open-url", HandleOpenURL},
    RouteEntry{"/api/printers", HandlePrinters},
    RouteEntry{"/api/print", HandlePrint},
    RouteEntry{"/api/print/receipt", HandlePrintReceipt},
    RouteEntry{"/api/print/label", HandlePrintLabel},
    RouteEntry{"/api/fingerprint/capture", HandleFingerprintCapture},
};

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

    std::string_view path = t.Path;
    if (message.method_string() == "CONNECT") {
        // Matched as it comes; the authority form names no path at all.
        if (!t.Absolute && (target.empty() || target.front() != '/'))
            path = {};
    } else {
        if (!isClean(path)) {
            std::string cleaned = CleanPath(path);
            if (cleaned != path) {
                redirect(reply, request, cleaned, t.Query);
                return;
            }
        }
    }

    for (const auto& route : kRoutes) {
        if (route.Path == path) {
            route.Handle(endpoints, reply, request);
            return;
        }
    }
    if (path.starts_with(kPrintJobsPrefix) && path.size() > kPrintJobsPrefix.size()) {
        HandlePrintJob(endpoints, reply, request);
        return;
    }
    WritePlainError(reply, "404 page not found", http::status::not_found);
}

} // namespace korvex::api
