#include "core/server/server.h"

#include <array>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "core/server/http_server.h"

namespace korvex::server {

namespace {

// The origins of the clinic application's development servers.
constexpr std::array<std::string_view, 4> devOrigins = {
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:5274",
    "http://127.0.0.1:5274",
};

using Route = void (Server::*)(Reply&, const Request&);

struct RouteEntry {
    std::string_view Path;
    Route Handle;
};

using RouteTable = std::vector<RouteEntry>;

RouteTable NewRouteTable()
{
    return {
        {"/health", &Server::handleHealth},
        {"/status", &Server::handleStatus},
        {"/api/devices", &Server::handleHealth},
        {"/api/devices/test-print", &Server::handleTestPrint},
        {"/api/devices/test-barcode", &Server::handleTestBarcode},
        {"/api/devices/test-fingerprint", &Server::handleTestFingerprint},
        {"/api/devices/test-efd", &Server::handleTestEFD},
        {"/api/system/open-url", &Server::handleOpenURL},
    };
}

// A request target split up. An absolute-form target ("http://host/path")
// gives its authority as well; "*" and the authority form of CONNECT are
// not split.
struct Target {
    std::string_view Authority;
    bool Absolute = false;
    std::string_view Path;
    std::string_view Query;
};

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool IsScheme(std::string_view s)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !letter(s.front()))
        return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

Target SplitTarget(std::string_view target)
{
    Target t;
    if (target.empty() || target.front() != '/') {
        auto scheme = target.find("://");
        // Only a scheme makes an absolute form: "://" inside a query does not.
        if (scheme != std::string_view::npos && IsScheme(target.substr(0, scheme))) {
            t.Absolute = true;
            target.remove_prefix(scheme + 3);
            auto end = target.find_first_of("/?");
            t.Authority = target.substr(0, end);
            target.remove_prefix(end == std::string_view::npos ? target.size() : end);
        }
    }
    auto q = target.find('?');
    t.Path = target.substr(0, q);
    if (q != std::string_view::npos)
        t.Query = target.substr(q + 1);
    return t;
}

// The rooted form of a path with "." and ".." resolved and repeated slashes
// collapsed; a trailing slash stays. An empty path is "/".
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

// Bytes that cannot stand in a header value as they are, percent-encoded.
std::string EscapeForHeader(std::string_view s)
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

std::string EscapeHTML(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

void Redirect(Reply& reply, const Request& request, std::string_view cleaned, std::string_view query)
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
    reply.set(http::field::location, EscapeForHeader(location));
    if (!hadContentType && (method == "GET" || method == "HEAD"))
        reply.set(http::field::content_type, "text/html; charset=utf-8");
    reply.result(http::status::moved_permanently);
    if (!hadContentType && method == "GET")
        reply.body() = "<a href=\"" + EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
}

void ServeRoutes(Server& server, const RouteTable& routes, Reply& reply, const Request& request)
{
    const auto& message = request.Message;
    std::string_view target = message.target();
    if (target == "*") {
        // Only "OPTIONS *" means something, and the server answers that one
        // before the gate.
        if (message.version() >= 11)
            reply.set(http::field::connection, "close");
        reply.result(http::status::bad_request);
        return;
    }

    Target t = SplitTarget(target);
    std::string_view path = t.Path;
    if (message.method_string() == "CONNECT") {
        // Matched as it comes; the authority form names no path at all.
        if (!t.Absolute && (target.empty() || target.front() != '/'))
            path = {};
    } else {
        std::string cleaned = CleanPath(path);
        if (cleaned != path) {
            Redirect(reply, request, cleaned, t.Query);
            return;
        }
    }

    for (const auto& route : routes) {
        if (route.Path == path) {
            (server.*route.Handle)(reply, request);
            return;
        }
    }
    WritePlainError(reply, "404 page not found", http::status::not_found);
}

// True for a Host value that names this machine's loopback interface, with
// or without a port. A page that a browser fetched from any other name is
// refused even when that name resolves to 127.0.0.1: that is how DNS
// rebinding would reach the bridge.
bool IsLoopbackHost(std::string_view host)
{
    if (host.empty())
        return true;
    std::string_view name = host, port;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty()) {
        if (port.front() != ':')
            return false;
        for (char c : port.substr(1))
            if (c < '0' || c > '9')
                return false;
    }
    return name == "127.0.0.1" || name == "[::1]" || boost::beast::iequals(name, "localhost");
}

// The request gate on a request's head: the Host must name the loopback and
// the origin must be allowed. A refusal is written into the reply; an
// admitted request from an origin gets the CORS fields.
bool Admit(const Server& server, Reply& reply, const RequestHead& head)
{
    Target t = SplitTarget(head.target());
    if (!IsLoopbackHost(head[http::field::host]) || (t.Absolute && !IsLoopbackHost(t.Authority))) {
        WritePlainError(reply, "Forbidden: unauthorized host", http::status::forbidden);
        return false;
    }

    std::string_view origin = head[http::field::origin];
    // A browser leaves Origin out of some cross-site requests (a link, a
    // form's GET, an image); its Sec-Fetch-Site still gives them away.
    bool crossSiteWithoutOrigin = origin.empty() && head["Sec-Fetch-Site"] == "cross-site";
    if (!server.isOriginAllowed(origin) || crossSiteWithoutOrigin) {
        WritePlainError(reply, "Forbidden: unauthorized origin", http::status::forbidden);
        return false;
    }
    if (!origin.empty()) {
        reply.set(http::field::access_control_allow_origin, origin);
        reply.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        reply.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
    }
    return true;
}

void ServeGate(Server& server, const RouteTable& routes, Reply& reply, const Request& request)
{
    if (!Admit(server, reply, request.Message))
        return;
    if (request.Message.method_string() == "OPTIONS") {
        reply.result(http::status::no_content);
        return;
    }
    ServeRoutes(server, routes, reply, request);
}

} // namespace

std::shared_ptr<Server> Server::New(Config config)
{
    if (config.StartTime.IsZero())
        config.StartTime = base::Time::Now();
    if (!config.Registry)
        config.Registry = plugin::NewRegistry();
    return std::make_shared<Server>(std::move(config));
}

HandlerFunc Server::Handler()
{
    auto routes = std::make_shared<const RouteTable>(NewRouteTable());
    return [this, routes](Reply& reply, const Request& request) { ServeGate(*this, *routes, reply, request); };
}

AdmitFunc Server::Admission() const
{
    return [this](Reply& reply, const RequestHead& head) { return Admit(*this, reply, head); };
}

bool Server::isOriginAllowed(std::string_view origin) const
{
    if (origin.empty())
        return true;
    for (auto dev : devOrigins)
        if (origin == dev)
            return true;
    for (const auto& allowed : config_.AllowedOrigins)
        if (origin == allowed)
            return true;
    return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

base::Error Server::Start()
{
    auto listened = HttpServer::Listen(config_.Port, config_.Limits);
    if (!listened)
        return listened.error();
    std::shared_ptr<HttpServer> serving = std::move(*listened);
    HandlerFunc handler;
    AdmitFunc admit;
    std::shared_ptr<HttpServer> previous;
    {
        std::lock_guard lock(mu);
        previous = std::exchange(httpServer, serving);
        handler = Handler();
        admit = Admission();
    }
    // The last server, if any, is let go outside the lock: its end waits
    // for its I/O threads.
    previous.reset();
    return serving->Serve(std::move(handler), std::move(admit));
}

base::Status Server::Stop()
{
    std::lock_guard lock(mu);
    if (!httpServer)
        return {};
    return httpServer->Close();
}

std::uint16_t Server::Port() const
{
    std::lock_guard lock(mu);
    return httpServer ? httpServer->Port() : 0;
}

} // namespace korvex::server
