#pragma once

#include <string_view>

#include "base/error.h"

namespace korvex::channel {

// The channel compiled into this library: "prod", or "uat" in a uat build.
extern const std::string_view compiledChannel;

// No error when the build channel equals the compiled channel byte for byte.
base::Result Check(std::string_view buildChannel);

} // namespace korvex::channel
