#pragma once

// HTTP/1.1 as it goes over a connection, apart from the socket: reading a
// request within the limits, and framing and writing a reply. Private to
// core/http.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/http/http.h"
#include "core/http/limits.h"

namespace korvex::http {

using boost::beast::http::error;
using boost::beast::http::request_parser;
using boost::beast::http::token_list;

using Parser = http::request_parser<http::string_body>;
using boost::beast::error_code;

// Reads requests one after another out of the bytes of a connection. Beast's
// parser bounds one parse step; this bounds everything it keeps: the whole
// head, a chunk-size line, the trailer section and the read buffer. Not
// thread-safe: one per connection.
class RequestReader {
public:
    enum class Part { Head, Message };

    explicit RequestReader(const Limits& limits);

    // A fresh parser for the next request. Bytes already read stay: they
    // are the next request's beginning.
    Parser& Begin();
    Parser& parser() { return *parser_; }

    // Parses what has been read: success once the part is complete,
    // http::error::need_more while it is not and no limit has been passed,
    // otherwise the error (see ErrorReply). A request whose transfer codings
    // do not end in "chunked" has no length that can be known, and is an
    // error as soon as its head is complete.
    error_code Parse(Part part);

    // Room for the next read; empty once the buffer is full, which the
    // limits above keep from happening to a client that keeps them.
    boost::asio::mutable_buffer Prepare();
    void Commit(std::size_t n) { buffer_.commit(n); }
    // The client ended its stream: completes a body read to its end, or
    // cuts the request short (end_of_stream when nothing of it came).
    error_code End();

    bool Buffered() const { return buffer_.size() > 0; }
    // Gives back a buffer that grew for one large request once it is empty.
    void Trim();

private:
    error_code checkHeld() const;

    const Limits& limits_;
    // Refuses chunk extensions past the line limit that arrive whole, and
    // marks where the last chunk's line ends: the trailer section follows.
    std::function<void(std::uint64_t, std::string_view, error_code&)> onChunkHeader_;
    const char* lastChunkLineEnd_ = nullptr;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::size_t headBytes_ = 0; // of the current request's head taken so far
};

// The reply that a request gets when reading it failed, or none when the
// client simply went away.
std::optional<std::pair<http::status, std::string_view>> ErrorReply(const error_code& ec);

// Sets the framing of a reply: length, date and connection. Statuses that
// carry no body lose any body a handler wrote.
void Frame(Reply& reply, bool keepAlive);

// True when the reply asks for the connection to close.
bool HasCloseToken(const Reply& reply);

// The reply as it goes on the wire, appended to out: the status line, the
// header fields in the order they were set, the blank line and, unless left
// out, the body.
void Serialize(std::string& out, const Reply& reply, bool withBody);

// Frame and Serialize in one: the framing fields are written straight to out
// (the same bytes, in the same place) unless the handler set one of them,
// when the reply is framed first.
void WriteReply(std::string& out, Reply& reply, bool keepAlive, bool withBody);

// The framing rule for Host, checked as soon as a head is read: HTTP/1.1
// requires exactly one, HTTP/1.0 allows none. Gives the 400 reply's text
// for a head that breaks it.
std::optional<std::string_view> HostFieldError(const RequestHead& head);

// True for "OPTIONS *", which asks about the server as a whole: answered
// before the gate, with an empty 200.
bool IsGlobalOptions(const RequestHead& head);

} // namespace korvex::http
