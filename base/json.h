#pragma once

// JSON from outside, parsed within a bound on what it may hold.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvex::base {

// The text parsed, refused once it holds more than maxValues values
// (numbers, texts, objects, lists...): past them, values are dropped as they
// are read, so that a megabyte of "[{},{},..." never becomes a third of a
// million objects in memory. Errors, worded to follow the text's name: "has
// more than N values", "is not valid JSON".
Expected<nlohmann::json> ParseBoundedJson(std::string_view text, std::size_t maxValues);

} // namespace korvex::base
