#pragma once

// A request's head read by the rules of Beast's request parser, without its
// field map. Private to core/http.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/core/error.hpp>

#include "core/http/http.h"

namespace korvex::http {

// What a head says of the body that follows it.
struct Framing {
    std::optional<std::uint64_t> ContentLength;
    bool Chunked = false; // "chunked" is its last transfer coding

    bool HasBody() const { return Chunked || (ContentLength && *ContentLength > 0); }
};

// Reads the start of a request's bytes as Beast's request parser reads a
// head: the request line, then each field up to the blank line, with the
// same grammar, the same framing rules (Content-Length and
// Transfer-Encoding, the Connection list) and the same errors.
// boost::beast::http::error::need_more when the bytes end before the head
// does and nothing in them is wrong yet. Once the head is whole, message
// holds it (when given) and size is its length, blank line included.
boost::beast::error_code ReadRequestHead(std::string_view in, RequestMessage* message, Framing& framing,
                                         std::size_t& size);

} // namespace korvex::http
