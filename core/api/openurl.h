#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::api {

// The "url" member of an open-URL request body, as a JSON decoder for a
// record with one text field under that key reads it: only the first JSON
// value counts; keys match "url" regardless of letter case and the last one
// wins; a null member leaves the field alone. Gives the field, empty when no
// member set it, or nothing when the body is empty, malformed, has a
// top-level value other than an object or null, or a "url" member that is
// neither a string nor null.
std::optional<std::string> DecodeOpenURLRequest(std::string_view body);

// The longest address that open-URL hands over, in bytes of UTF-8: every
// system's launcher takes it whole (Windows' shell takes URLs of up to 2,083
// UTF-16 units, Linux an argument of up to 128 KiB).
inline constexpr std::size_t kMaxOpenURLBytes = 2048;

} // namespace korvex::api
