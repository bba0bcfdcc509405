#include "core/api/gate.h"

#include <array>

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

bool Admit(const std::vector<std::string>& allowedOrigins, Reply& reply, const HeadView& head)
{
    if (!IsLoopbackHost(head.Host) || (head.Target.Absolute && !IsLoopbackHost(head.Target.Authority))) {
        WritePlainError(reply, "Forbidden: unauthorized host", http::status::forbidden);
        return false;
    }
    std::string_view origin = head.Origin;
    // A browser leaves Origin out of some cross-site requests (a link, a
    // form's GET, an image); its Sec-Fetch-Site still gives them away.
    bool crossSiteWithoutOrigin = origin.empty() && head.FetchSite == "cross-site";
    if (!OriginAllowed(origin, allowedOrigins) || crossSiteWithoutOrigin) {
        WritePlainError(reply, "Forbidden: unauthorized origin", http::status::forbidden);
        return false;
    }
    if (!origin.empty()) {
        reply.set(http::field::access_control_allow_origin, origin);
        reply.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        reply.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
    }
    // The route's own rules on the head, after the CORS fields, so that a
    // page can read why it was refused.
    return AdmitToRoute(reply, head);
}

} // namespace korvex::api
