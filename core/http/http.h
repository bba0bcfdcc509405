#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/http/recycler.h"
#include "core/plugin/plugin.h"
#include "platform/sockets.h"

namespace korvex::http {

// Beast's HTTP vocabulary, under this module's own name, so that both the
// transport and the API write http::status, http::field and so on.
using boost::beast::http::field;
using boost::beast::http::request;
using boost::beast::http::request_header;
using boost::beast::http::response;
using boost::beast::http::status;
using boost::beast::http::string_body;
using boost::beast::http::verb;

// What serving returns once the server was closed, as asked.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

// A request's head, before its body has been read.
using RequestHead = http::request_header<>;

// A request target split up. An absolute-form target ("http://host/path")
// gives its authority as well; "*" and the authority form of CONNECT are
// not split.
struct Target {
    std::string_view Authority;
    bool Absolute = false;
    std::string_view Path;
    std::string_view Query;
};

Target SplitTarget(std::string_view target);

// What the server reads of a request's head, taken once per request in one
// pass over its fields: for the framing rules and for the gate. A lookup by
// name would walk Beast's field tree comparing names case-blind, once for
// each field asked for. Each value is the first of its name, as a lookup
// gives it; an absent field reads as empty. The views point into the head,
// and stay valid when the message that holds it is moved (its fields stay
// where they are), not in a copy.
struct HeadView {
    unsigned Version = 11;
    http::Target Target;
    bool GlobalOptions = false; // "OPTIONS *": about the server as a whole, naming no resource
    std::size_t Hosts = 0;      // how many Host fields
    std::string_view Host;
    std::string_view Origin;
    std::string_view FetchSite; // Sec-Fetch-Site
    std::string_view Expect;
    bool TransferEncoding = false; // any Transfer-Encoding field
};

HeadView ReadHead(const RequestHead& head);

// A request as the handlers see it: the parsed message, the context that
// the server cancels when the client goes away, the connection it came on
// (whose client a handler may ask the system about while it runs), and its
// head as the server read it (left empty in a request built by hand).
struct Request {
    http::request<http::string_body> Message;
    plugin::Context Context;
    platform::AcceptedConnection Connection = {};
    HeadView Head = {};
};

// The reply a handler fills. Its status is 200 unless the handler sets one;
// the server adds the framing headers (length, date, connection) and leaves
// out the body of a HEAD reply.
// Its fields take their room through the I/O thread's FieldRecycler.
using Reply = http::response<http::string_body, boost::beast::http::basic_fields<FieldAllocator<char>>>;

using HandlerFunc = std::function<void(Reply&, const Request&)>;

// Decides on a request's head alone whether it is served, before any of
// its body is read; a refusal is written into the reply and returns false.
// What it lets in is written into the reply as well, and stays there for
// the handler.
using AdmitFunc = std::function<bool(Reply&, const HeadView&)>;

// The plain-text error reply: Content-Length dropped, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", the status,
// and the message with one line feed as the body. Headers set before stay.
void WritePlainError(Reply& reply, std::string_view message, http::status status);

} // namespace korvex::http
