#pragma once

#include <string>
#include <string_view>

namespace korvex::base {

// Decodes the UTF-8 sequence at s[i] into rune and returns its length, or 0
// when the bytes there are not valid UTF-8: overlong forms, surrogates and
// values past U+10FFFF included. The one decoder of the bridge.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& rune);

// The text in UTF-16, a code point past U+FFFF as a surrogate pair, and
// each byte that begins no valid UTF-8 sequence (see DecodeUTF8) as one
// U+FFFD. The one UTF-8 to UTF-16 conversion of the bridge.
std::u16string ToUTF16(std::string_view utf8);

// A text as a double-quoted literal: backslash before a double quote or a
// backslash, short escapes for the usual control characters, \xNN for other
// bytes that are not printable ASCII or not part of valid UTF-8, \uNNNN or
// \UNNNNNNNN for code points that are not printable. This is the %q of the
// messages the bridge writes.
std::string Quote(std::string_view text);

// Two rule sets for HTML, each for the page that uses it.
// EscapeHTML: & < > " ' as character references, every other byte kept; the
// body of a redirect.
std::string EscapeHTML(std::string_view s);
// EscapeHTMLText: the same and also NUL as U+FFFD and + as a character
// reference; the status page's template values.
std::string EscapeHTMLText(std::string_view text);

} // namespace korvex::base
