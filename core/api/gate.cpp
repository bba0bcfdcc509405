#include "core/api/gate.h"

#include <array>
#include <utility>

#include <boost/beast/core/string.hpp>

namespace korvex::api {

namespace {

// The origins of the clinic application's development servers.
constexpr std::array<std::string_view, 4> kDevOrigins = {
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:5274",
    "http://127.0.0.1:5274",
};

// The fields that the gate reads, taken in one pass over the head; a lookup
// by name would walk Beast's field tree comparing names case-blind, once for
// each field asked for. Each value is the first of its name, as a lookup
// gives it; an absent field reads as empty.
struct GateFields {
    std::string_view Host;
    std::string_view Origin;
    std::string_view FetchSite; // Sec-Fetch-Site
};

GateFields gateFields(const RequestHead& head)
{
    GateFields g;
    bool host = false, origin = false, fetchSite = false;
    for (const auto& f : head) {
        switch (f.name()) {
        case http::field::host:
            if (!std::exchange(host, true))
                g.Host = f.value();
            break;
        case http::field::origin:
            if (!std::exchange(origin, true))
                g.Origin = f.value();
            break;
        case http::field::sec_fetch_site:
            if (!std::exchange(fetchSite, true))
                g.FetchSite = f.value();
            break;
        default: break;
        }
    }
    return g;
}

} // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed)
{
    if (origin.empty())
        return true;
    for (auto dev : kDevOrigins)
        if (origin == dev)
            return true;
    for (const auto& a : allowed)
        if (origin == a)
            return true;
    return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

// A page that a browser fetched from any other name is refused even when
// that name resolves to 127.0.0.1: that is how DNS rebinding would reach the
// bridge.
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

bool Admit(const std::vector<std::string>& allowedOrigins, Reply& reply, const RequestHead& head, const Target& target)
{
    GateFields fields = gateFields(head);
    if (!IsLoopbackHost(fields.Host) || (target.Absolute && !IsLoopbackHost(target.Authority))) {
        WritePlainError(reply, "Forbidden: unauthorized host", http::status::forbidden);
        return false;
    }
    std::string_view origin = fields.Origin;
    // A browser leaves Origin out of some cross-site requests (a link, a
    // form's GET, an image); its Sec-Fetch-Site still gives them away.
    bool crossSiteWithoutOrigin = origin.empty() && fields.FetchSite == "cross-site";
    if (!OriginAllowed(origin, allowedOrigins) || crossSiteWithoutOrigin) {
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

} // namespace korvex::api
