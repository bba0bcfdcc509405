#pragma once

// HTTP/1.1 as it goes over a connection, apart from the socket: reading a
// request within the limits, and framing and writing a reply. Private to
// core/http.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/http/budget.h"
#include "core/http/limits.h"
#include "core/http/message.h"

namespace korvex::http {

using boost::beast::http::error;
using boost::beast::http::token_list;

using boost::beast::error_code;

// Beast's request parser, the one grammar of a request, reading into a
// RequestMessage rather than into Beast's field map: the head as text of the
// message's own, and the body grown with the bytes that arrive, never by the
// length its head declares, and only as far as the connection's share of the
// budget allows.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // bodyHeld: the share the body's room is taken from; chunkLineBytes: the
    // most a chunk's extensions may take.
    RequestParser(RequestMessage& message, Share& bodyHeld, std::uint64_t bodyLimit, std::size_t chunkLineBytes);

    // About how large the head is, so that its text takes one allocation.
    void headRoom(std::size_t bytes) { headRoom_ = bytes; }
    // Where the last chunk's line ends, once it has been read: the trailer
    // section follows there. Set by the parse step that read it.
    const char* LastChunkLineEnd = nullptr;

private:
    using text = boost::beast::string_view;

    void on_request_impl(http::verb method, text methodText, text target, int version, error_code& ec) override;
    void on_response_impl(int, text, int, error_code& ec) override;
    void on_field_impl(http::field name, text nameText, text value, error_code& ec) override;
    void on_header_impl(error_code&) override { }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(text body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, text extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, text body, error_code& ec) override;
    void on_finish_impl(error_code&) override { }

    // Room for n more bytes of body, within the limit and the share.
    bool grow(std::size_t n, error_code& ec);

    RequestMessage& message_;
    Share& held_;
    std::uint64_t most_;         // the body limit, which growth stops at
    std::uint64_t declared_ = 0; // 0 when the body's length is not known ahead
    std::size_t chunkLineBytes_;
    std::size_t headRoom_ = 0;
};

// Reading a request failed because the bytes buffered across all
// connections would pass the budget.
error_code BudgetSpent();

// Reads requests one after another out of the bytes of a connection. Beast's
// parser bounds one parse step; this bounds everything it keeps: the whole
// head, a chunk-size line, the trailer section and the read buffer. Not
// thread-safe: one per connection.
class RequestReader {
public:
    enum class Part { Head, Message };

    // Takes the room of its buffer and bodies from budget, beyond what every
    // connection has free.
    RequestReader(const Limits& limits, Budget& budget);

    // A fresh parser for the next request. Bytes already read stay: they
    // are the next request's beginning.
    void Begin();
    // The request as far as it has been read: its head once HeadDone, its
    // body once Done.
    const RequestMessage& message() const { return message_; }
    bool HeadDone() const { return parser_ && parser_->is_header_done(); }
    bool Done() const { return parser_ && parser_->is_done(); }
    // The head as read, once Parse has it whole.
    const HeadView& Head() const { return head_; }

    // Parses what has been read: success once the part is complete,
    // http::error::need_more while it is not and no limit has been passed,
    // otherwise the error (see ErrorReply). A request whose transfer codings
    // do not end in "chunked" has no length that can be known, and is an
    // error as soon as its head is complete.
    error_code Parse(Part part);

    // Takes the room of the body ahead, once the request has been let in on
    // its head: a declared length whole (BudgetSpent when the budget cannot
    // give it), so that the body never runs out of room half-way; a chunked
    // body takes its room as it arrives. Parse does it when not done before.
    error_code ReserveBody();

    // The request once read.
    RequestMessage Release() { return std::move(message_); }
    // The current request's share of the budget, for its handler to grow;
    // Begin gives it back.
    Share& BodyShare() { return bodyHeld_; }
    // Takes a request's message back once it was served: the next head is
    // read into its room.
    void Recycle(RequestMessage&& message) { message_ = std::move(message); }

    // Room for the next read: none once the buffer is full, which the limits
    // above keep from happening to a client that keeps them (buffer_overflow),
    // or when the budget has no room left (BudgetSpent).
    error_code Prepare(boost::asio::mutable_buffer& room);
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
    Share bufferHeld_; // the read buffer's room beyond what is free
    Share bodyHeld_;   // the current request's body, or its declared length
    bool bodyBegun_ = false;
    boost::beast::flat_buffer buffer_;
    RequestMessage message_;
    std::optional<RequestParser> parser_;
    std::size_t headBytes_ = 0; // of the current request's head taken so far
    HeadView head_;
};

// A reply buffer that grew past this for one large reply is given back.
inline constexpr std::size_t kIdleReplyBytes = 16 * 1024;

// The reply that a request gets when reading it failed, or none when the
// client simply went away.
std::optional<std::pair<http::status, std::string_view>> ErrorReply(const error_code& ec);

// Makes a reply as a fresh one is: status 200 with its own reason, HTTP/1.1,
// no fields and an empty body, whose room stays for the next reply.
void ClearReply(Reply& reply);

// Sets the framing of a reply: length, date and connection. Statuses that
// carry no body lose any body a handler wrote.
void Frame(Reply& reply, bool keepAlive);

// True when the request's framing leaves the connection unfit for another
// request: an HTTP/1.0 request with Transfer-Encoding, which an HTTP/1.0
// intermediary in front may have framed differently (RFC 9112, 6.1).
bool FramingEndsConnection(const HeadView& head);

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
std::optional<std::string_view> HostFieldError(const HeadView& head);

} // namespace korvex::http
