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

// A text as one argument of a Windows command line (the rules that
// CommandLineToArgvW undoes): unchanged when it needs nothing, in double
// quotes when it holds a space or a tab or is empty, with the backslashes
// before a double quote doubled.
std::string EscapeArg(std::string_view arg);

} // namespace korvex::base
