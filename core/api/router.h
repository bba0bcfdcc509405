#pragma once

// The route table: a request's path cleaned (an unclean one is redirected to
// its clean form), and the endpoint for the path.

#include <string>
#include <string_view>

#include "core/api/endpoints.h"
#include "core/api/http.h"

namespace korvex::api {

// The rooted form of a path with "." and ".." resolved and repeated slashes
// collapsed; a trailing slash stays. An empty path is "/".
std::string CleanPath(std::string_view path);

// Answers an admitted request: OPTIONS with the preflight's 204, "*" with
// 400, an unclean path with a redirect, a known path with its endpoint,
// anything else with 404.
void Route(const Endpoints& endpoints, Reply& reply, const Request& request, const Target& target);

} // namespace korvex::api
