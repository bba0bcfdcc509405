#pragma once

// The request gate: what every request passes before it reaches a route.
// Only requests from this machine's loopback names and from allowed origins
// are served.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/router.h"
#include "core/api/transport.h"

namespace korvex::api {

// True for an origin that the gate serves: none at all, the clinic
// application's development servers, any http origin on localhost or
// 127.0.0.1, and the configured ones.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// True for a Host value that names this machine's loopback interface, with
// or without a port.
bool IsLoopbackHost(std::string_view host);

// The gate on a request's head as the server read it: the Host (and the
// authority of an absolute target) must name the loopback and the origin
// must be allowed, and the rules of the route that the path names must hold
// (router.h). A refusal is written into the reply: a 403, or the route's
// own refusal with its code. An admitted request from an origin gets the
// CORS fields, which a route's refusal carries as well.
bool Admit(const std::vector<std::string>& allowedOrigins, Reply& reply, const HeadView& head);

} // namespace korvex::api
