#pragma once

#include <string>
#include <string_view>

namespace korvex::base {

// A text as a double-quoted literal: backslash before a double quote or a
// backslash, short escapes for the usual control characters, \xNN for other
// bytes that are not printable ASCII or not part of valid UTF-8, \uNNNN or
// \UNNNNNNNN for code points that are not printable. This is the %q of the
// messages the bridge writes.
std::string Quote(std::string_view text);

} // namespace korvex::base
