#pragma once

// The request gate: what every request passes before it reaches a route.
// Only requests from this machine's loopback names and from allowed origins
// are served.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server/http.h"
#include "core/server/router.h"

namespace korvex::server {

// True for an origin that the gate serves: none at all, the clinic
// application's development servers, any http origin on localhost or
// 127.0.0.1, and the configured ones.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// True for a Host value that names this machine's loopback interface, with
// or without a port.
bool IsLoopbackHost(std::string_view host);

// The framing rule for Host, checked as soon as a head is read: HTTP/1.1
// requires exactly one, HTTP/1.0 allows none. Gives the 400 reply's text
// for a head that breaks it.
std::optional<std::string_view> HostFieldError(const RequestHead& head);

// True for "OPTIONS *", which asks about the server as a whole: answered
// before the gate, with an empty 200.
bool IsGlobalOptions(const RequestHead& head);

// The gate on a request's head and its split target: the Host (and the
// authority of an absolute target) must name the loopback and the origin
// must be allowed. A refusal is written into the reply as a 403; an
// admitted request from an origin gets the CORS fields.
bool Admit(const std::vector<std::string>& allowedOrigins, Reply& reply, const RequestHead& head,
    const Target& target);

} // namespace korvex::server
