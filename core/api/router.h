#pragma once

// The route table: a request's target split, its path cleaned (an unclean
// one is redirected to its clean form), and the endpoint for the path.

#include <string>
#include <string_view>

#include "core/api/endpoints.h"
#include "core/api/http.h"

namespace korvex::api {

// A request target split up. An absolute-form target ("http://host/path")
// gives its authority as well; "*" and the authority form of CONNECT are
// not split.
struct Target {
    std::string_view Authority;
    bool Absolute = false;
    std::string_view Path;
    std::string_view Query;
};

Target SplitTarget(std::string_view target);

// The rooted form of a path with "." and ".." resolved and repeated slashes
// collapsed; a trailing slash stays. An empty path is "/".
std::string CleanPath(std::string_view path);

// Answers an admitted request: OPTIONS with the preflight's 204, "*" with
// 400, an unclean path with a redirect, a known path with its endpoint,
// anything else with 404.
void Route(const Endpoints& endpoints, Reply& reply, const Request& request, const Target& target);

} // namespace korvex::api
