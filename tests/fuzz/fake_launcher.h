#pragma once

#include <string>

namespace korvex::fuzz {

// What the fake default-handler launch was last given, and how often it ran.
extern std::string lastLaunch;
extern int launches;

} // namespace korvex::fuzz
