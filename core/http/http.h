#pragma once

#include <functional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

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

// A request as the handlers see it: the parsed message, the context that
// the server cancels when the client goes away, and the connection it came
// on (whose client a handler may ask the system about while it runs).
struct Request {
    http::request<http::string_body> Message;
    plugin::Context Context;
    platform::AcceptedConnection Connection = {};
};

// The reply a handler fills. Its status is 200 unless the handler sets one;
// the server adds the framing headers (length, date, connection) and leaves
// out the body of a HEAD reply.
using Reply = http::response<http::string_body>;

using HandlerFunc = std::function<void(Reply&, const Request&)>;

// A request's head, before its body has been read.
using RequestHead = http::request_header<>;

// Decides on a request's head alone whether it is served; a refusal is
// written into the reply and returns false.
using AdmitFunc = std::function<bool(Reply&, const RequestHead&)>;

// The plain-text error reply: Content-Length dropped, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", the status,
// and the message with one line feed as the body. Headers set before stay.
void WritePlainError(Reply& reply, std::string_view message, http::status status);

} // namespace korvex::http
