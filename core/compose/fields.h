#pragma once

// Strict reading of the members of one JSON object, shared by the receipt and
// the label documents: every value is checked for its type and range, and a
// member the document does not know is refused by name. Errors name where the
// value sits ("lines[2].width") so that a page's developer finds it at once.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvex::compose::detail {

using Json = nlohmann::json;

// "lines[2]" and "lines[2].width".
std::string At(std::string_view where, std::string_view key);

// The object's members that are not among the allowed ones, refused with
// every such name in the message.
base::Result OnlyKeys(const Json& object, std::string_view where, std::initializer_list<std::string_view> allowed);

// A text for the paper: valid UTF-8 (the parser has seen to that) of at most
// maxBytes bytes and without control characters, C0, DEL or C1. A printer
// takes some of those as commands, and a few (DLE EOT, DLE ENQ, DLE DC4) are
// acted on wherever they appear in the stream, so no text may carry them.
base::Expected<std::optional<std::string>> Text(const Json& object, std::string_view where, std::string_view key,
                                                std::size_t maxBytes);

// An integer in [min, max]; a fraction, a text or a boolean is refused.
base::Expected<std::optional<std::int64_t>> Integer(const Json& object, std::string_view where, std::string_view key,
                                                    std::int64_t min, std::int64_t max);

// A number in [min, max], fractions allowed.
base::Expected<std::optional<double>> Number(const Json& object, std::string_view where, std::string_view key,
                                             double min, double max);

base::Expected<std::optional<bool>> Boolean(const Json& object, std::string_view where, std::string_view key);

// One of the given texts, as its index among them.
base::Expected<std::optional<std::size_t>> Choice(const Json& object, std::string_view where, std::string_view key,
                                                  std::initializer_list<std::string_view> choices);

// The PNG file under "image", a text in standard base64, decoded: a file
// larger than maxBytes once decoded is refused before it is decoded.
base::Expected<std::string> PngFile(const Json& object, const std::string& where, std::size_t maxBytes);

// Reads the value into field when it is there, so that each member of a
// document is one statement that stops at the first error.
template <typename T, typename Out>
base::Result Take(base::Expected<std::optional<T>> value, Out& field)
{
    if (!value)
        return base::Fail(value.error());
    if (*value)
        field = static_cast<Out>(**value);
    return {};
}

// Returns the error of a Result or Expected from the enclosing function.
#define KORVEX_TRY(expr)                                                                                               \
    if (auto r_ = (expr); !r_)                                                                                         \
    return base::Fail(r_.error())

// The most values (numbers, texts, objects, lists...) that a document may
// hold: a receipt's longest list of lines with every member given.
inline constexpr std::size_t MaxDocumentValues = 16 * 1024;

// The document's text parsed into an object, or the parser's complaint.
base::Expected<Json> ParseObject(std::string_view text);

} // namespace korvex::compose::detail
