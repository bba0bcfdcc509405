#pragma once

// The route table: a request's path cleaned (an unclean one is redirected to
// its clean form), and the endpoint for the path.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/api/endpoints.h"
#include "core/api/transport.h"

namespace korvex::api {

// The rooted form of a path with "." and ".." resolved and repeated slashes
// collapsed; a trailing slash stays. An empty path is "/".
std::string CleanPath(std::string_view path);

// What a route asks of a request before its body is read, declared on its
// row in the route table and checked by the gate on the head, so that a
// refused request is answered without its body being read (nor asked for).
// Each refusal is JSON with the code a page acts on.
enum class Methods : std::uint8_t {
    Any,
    Get,  // GET or HEAD, else 405 "method-not-allowed"
    Post, // else 405 "method-not-allowed"
};
struct HeadRules {
    Methods Allowed = Methods::Any;
    // An Origin must be there (else 403 "no-origin"): the route serves the
    // clinic's web pages only. The gate has already refused an origin that
    // is there but not allowed.
    bool OriginRequired = false;
    // The body must be sent as application/json (else 415 "not-json"),
    // which makes a browser ask first with a preflight.
    bool JSONBody = false;
    // What the refusals call the route's work and its request.
    std::string_view Activity = "this";           // "printing is for the clinic's web pages only"
    std::string_view RequestName = "the request"; // "the print request must be sent as application/json"
};

// The rules of the route that the request's head names, checked: true when
// they hold (or the path has no route, or is to be redirected, or the
// request is a preflight); a refusal is written into the reply.
bool AdmitToRoute(Reply& reply, const HeadView& head);

// Answers an admitted request: OPTIONS with the preflight's 204, "*" with
// 400, an unclean path with a redirect, a known path with its endpoint,
// anything else with 404.
void Route(const Endpoints& endpoints, Reply& reply, const Request& request, const Target& target);

} // namespace korvex::api
