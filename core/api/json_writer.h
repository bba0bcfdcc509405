#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/transport.h"

namespace korvex::api::json {

// Appends s as a JSON string: HTML-safe ("<", ">", "&" as \u003c, \u003e,
// \u0026), U+2028 and U+2029 escaped, the short escapes for \n \r \t \b \f,
// other control characters as \u00xx in lower-case hex, and every byte that
// is not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Writes one JSON value into a text, without indentation. Record fields go
// out in the order they are written; map-shaped values sort their keys by
// byte order. Not thread-safe.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) { }

    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view key);
    Writer& String(std::string_view s);
    Writer& Bool(bool b);
    Writer& Int(std::int64_t n);
    Writer& Null();
    // A map of texts as an object with byte-ordered keys; null when absent.
    Writer& StringMap(const std::optional<std::map<std::string, std::string>>& map);

    // Ends the value with its one line feed.
    void Finish() { out_ += '\n'; }

private:
    void Separate();

    std::string& out_;
    // A value written now needs a comma before it: one was written before
    // it in the same container, and no key stands between them.
    bool needComma_ = false;
};

// A JSON reply: Content-Type "application/json" and body, one JSON value
// with its line feed as the Writer finishes it. Headers set before stay.
void WriteReply(Reply& reply, std::string body);
// A refusal: the status, and a JSON body with the "code" a page acts on,
// the "message" a person reads and "status": "error".
void WriteRefusal(Reply& reply, http::status status, std::string_view code, std::string_view message);
// The same as WriteReply, with the body written in place: gives the reply's body, emptied,
// whose room the connection keeps from one request to the next.
std::string& BeginReply(Reply& reply);

} // namespace korvex::api::json
