#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"
#include "core/http/recycler.h"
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
    std::string_view Method; // as the request spelled it
    http::Target Target;
    bool GlobalOptions = false; // "OPTIONS *": about the server as a whole, naming no resource
    std::size_t Hosts = 0;      // how many Host fields
    std::string_view Host;
    std::string_view Origin;
    std::string_view FetchSite; // Sec-Fetch-Site
    std::string_view Expect;
    std::string_view ContentType;
    bool TransferEncoding = false; // any Transfer-Encoding field
};

// A request as read from a connection, or as a test builds it: the request
// line, the header fields and the body. Its head is read once and looked at
// many times, so it is kept as one text of its own (the bytes it came in go
// on to the next request): the method, the target, and every field as a
// "Name: value" line in the order the fields came; the first value of each
// name that the server and the endpoints read is found without a walk.
// Beast's parser checks the grammar before a byte gets here. The text is
// never kept inside the object, so views of it stay valid when the message
// is moved (not in a copy, nor after a change). Not thread-safe.
class RequestMessage {
public:
    RequestMessage() = default;
    RequestMessage(http::verb method, std::string_view target, unsigned version, std::string body = {});

    http::verb method() const { return method_; }
    void method(http::verb method);
    // As the request spelled it; a method that Beast does not name reads
    // as http::verb::unknown from method().
    std::string_view method_string() const { return part(methodText_); }
    void method_string(std::string_view method);
    std::string_view target() const { return part(target_); }
    void target(std::string_view target) { restart(method_string(), target); }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const { return version_; }
    void version(unsigned version) { version_ = version; }

    // The value of the first field of that name, as Beast's message gives
    // it: empty when there is none.
    std::string_view operator[](http::field name) const;
    std::string_view operator[](std::string_view name) const;
    // How many fields of that name there are.
    std::size_t count(http::field name) const;
    // Adds a field after the others.
    void insert(http::field name, std::string_view value);
    void insert(std::string_view name, std::string_view value);
    // Replaces every field of that name with this one.
    void set(http::field name, std::string_view value);

    // The connection's persistence as the request asks for it: HTTP/1.1
    // unless its Connection field says "close", HTTP/1.0 only when it says
    // "keep-alive" (the first Connection field, as Beast's message reads it).
    bool keep_alive() const;

    std::string& body() { return body_; }
    const std::string& body() const { return body_; }

    // Makes the message a fresh one again. The room of its head's text stays
    // when it is no larger than a usual head, for the next head read into it;
    // the body's goes.
    void clear();

private:
    friend class RequestParser;
    friend HeadView ReadHead(const RequestMessage& message);
    std::string_view slot(std::uint8_t slot) const
    {
        return slotCounts_[slot] ? lines().substr(slots_[slot].Pos, slots_[slot].Size) : std::string_view();
    }

    // Where a text lies in text_.
    struct Span {
        std::uint32_t Pos = 0;
        std::uint32_t Size = 0;
    };
    // The fields kept in slots: those the server's framing and gate and the
    // endpoints read on every request.
    enum Slot : std::uint8_t {
        kHost,
        kOrigin,
        kFetchSite,
        kExpect,
        kContentType,
        kConnection,
        kTransferEncoding,
        kSlots,
        kNone = kSlots
    };
    static Slot slotOf(http::field name);

    std::string_view part(Span s) const { return std::string_view(text_).substr(s.Pos, s.Size); }
    std::string_view lines() const { return std::string_view(text_).substr(lines_); }
    // The text made again: this method and target, the field lines as they
    // are, in room for at least this many bytes.
    void restart(std::string_view method, std::string_view target, std::size_t room = 0);
    void add(http::field name, std::string_view nameText, std::string_view value);
    // The value of the first field line whose name matches, and how many do.
    template <typename Match>
    std::string_view find(Match match, std::size_t* count) const;

    http::verb method_ = http::verb::unknown;
    unsigned version_ = 11;
    std::string text_;
    Span methodText_;
    Span target_;
    std::uint32_t lines_ = 0; // where the field lines begin
    std::array<Span, kSlots> slots_{};
    std::array<std::uint16_t, kSlots> slotCounts_{};
    std::string body_;
};

HeadView ReadHead(const RequestMessage& message);

// A request as the handlers see it: the parsed message, the context that
// the server cancels when the client goes away, the connection it came on
// (whose client a handler may ask the system about while it runs), and its
// head as the server read it (left empty in a request built by hand).
class Share;
class Deferral;

// The connection of a request, as a handler that waits long sees it.
class ClientWatch {
public:
    // From now until the handler returns (or, when it defers its reply,
    // until the reply is given), the client's closing or resetting the
    // connection cancels the request's context. Called on the handler's
    // own thread; arming it costs a wait on the socket, so only handlers that
    // may wait for seconds (a capture waiting for a finger) ask for it.
    virtual void WatchClient(const base::Context& ctx) = 0;

protected:
    ~ClientWatch() = default;
};

struct Request {
    RequestMessage Message;
    base::Context Context;
    platform::AcceptedConnection Connection = {};
    HeadView Head = {};
    // The request's share of the budget of buffered bytes (budget.h), which
    // already holds its body: a handler that holds much memory while it
    // answers takes it here first (AtLeast, body included) and refuses when
    // it cannot; the server gives it back before the connection's next
    // request. Null for a request that a test builds.
    Share* Held = nullptr;
    // The connection's watch; null for a request that a test builds.
    ClientWatch* Watch = nullptr;
    // Where a handler that must wait for its answer defers it rather than
    // hold its I/O thread (responder.h): set by whoever drives the request.
    Deferral* Later = nullptr;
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
