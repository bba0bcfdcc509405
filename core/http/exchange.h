#pragma once

// The steps of one request after another on a connection, fed with the
// connection's bytes and apart from the socket, so that the session and
// the request fuzzer run the same code. Private to core/http.

#include <cstddef>
#include <functional>

#include <boost/asio/buffer.hpp>

#include "core/http/budget.h"
#include "core/http/limits.h"
#include "core/http/message.h"
#include "core/http/responder.h"
#include "core/http/wire.h"

namespace korvex::http {

// Serves a complete request that the gate let in: the handler fills in the
// reply, or defers it (Request::Later, which the exchange sets), after the
// driver has given the request its context and connection. False when the
// request is not to be answered (the handler broke, or the connection was
// cut): the connection ends without a reply.
using ServeFunc = std::function<bool(Reply&, Request&)>;

// One request at a time: its head read within the limits, the framing rules
// (one Host field; "OPTIONS *" answered by the server itself), the gate on
// the head before any of the body is read or asked for, the body, the
// handler, and what the reply's framing needs. Not thread-safe: one per
// connection.
class Exchange {
public:
    // What the driver does next.
    enum class Step {
        ReadHead, // bytes of the head are due: Prepare, then Commit what came, End or Fail
        ReadBody, // bytes of the body are due, likewise
        Continue, // the client waits for "100 Continue" before it sends the body: send it
        Await,    // the handler answers later: once Later() has settled (OnSettled, Wait), Advance again
        Respond,  // the reply is ready: send it, framed by KeepAlive, with the body unless not WithBody
        Close,    // nothing more to say: the client went away, or the request is not answered
    };

    // The reader takes the room of its buffer and bodies from budget; admit
    // decides on each head, serve answers what admit let in. Limits, budget
    // and admit must outlive the exchange.
    Exchange(const Limits& limits, Budget& budget, const AdmitFunc& admit, ServeFunc serve);

    // The next request, with a fresh reply. Bytes already read stay: they
    // are its beginning.
    void Begin();
    // Goes on with what has been read as far as it can; then what is due.
    Step Advance();

    // Room for the next read. False when there is none (a limit), which the
    // next Advance answers.
    bool Prepare(boost::asio::mutable_buffer& room);
    void Commit(std::size_t n) { reader_.Commit(n); }
    // The client ended its stream.
    void End();
    // Reading from the connection failed: the client is gone.
    void Fail(const error_code& ec);
    // Bytes of a next request have been read already.
    bool Buffered() const { return reader_.Buffered(); }

    Reply& reply() { return reply_; }
    // The request's deferred answer, while the step is Await; the driver
    // may Abandon it from any thread.
    Deferral& Later() { return later_; }
    bool KeepAlive() const { return keepAlive_; }
    // False for the reply to HEAD, which keeps the Content-Length of the body
    // it leaves out.
    bool WithBody() const { return withBody_; }

    // Gives back the buffers that grew for one large request or reply.
    void Trim();

private:
    enum class Phase { Head, Body, Awaiting, Done };

    Step readHead();
    Step readBody();
    // The request complete: the handler's turn, unless the reply holds its
    // answer already.
    Step finish();
    // A deferred answer, once it has come.
    Step awaiting();
    // The reply is whole: what its framing needs.
    Step answered(Request& request);
    // Answers with what the reply holds, after which the connection ends.
    Step closing();
    // Answers with a refusal, after which the connection ends.
    Step refuse(http::status status, std::string_view text);
    // Answers a failed read with its reply, or closes when there is none.
    Step failed(const error_code& ec);

    const Limits& limits_;
    const AdmitFunc& admit_;
    ServeFunc serve_;
    RequestReader reader_; // its buffer is kept across requests: pipelined input stays in it
    Reply reply_;          // likewise its body's room, which a handler or the health cache fills
    Deferral later_;
    Request deferred_; // the request whose handler answers later, until it has
    Phase phase_ = Phase::Done;
    bool admitted_ = false; // the handler is to answer it
    error_code failure_;    // of the last read, or of Prepare
    bool keepAlive_ = false;
    bool withBody_ = true;
};

} // namespace korvex::http
