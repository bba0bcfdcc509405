#pragma once

#include <string>
#include <string_view>

namespace korvex::fuzz {

// Stands in for the browser launch in every fuzz target: a fuzzer that
// reaches a valid open-URL request must not start a browser thousands of
// times a second. Records what it was last given, and how often it ran.
void Launch(std::string_view url);
extern std::string lastLaunch;
extern int launches;

} // namespace korvex::fuzz
