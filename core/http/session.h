#pragma once

// One connection: read a request, respond, until either side ends it.
// Private to core/http.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "core/http/exchange.h"
#include "core/http/message.h"
#include "core/http/wire.h"

namespace korvex::http {

class HttpServer;

// A session's coroutine has at most one operation outstanding, so it runs on
// the I/O threads as they come, without a strand: the one thing that reaches
// a session from other threads, Cut, serialises with it on the session's
// lock (see Cut).
using SessionExecutor = boost::asio::io_context::executor_type;
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, SessionExecutor>;
template <typename T>
using SessionTask = boost::asio::awaitable<T, SessionExecutor>;

// The coroutine that serves a session holds it; the server's set of live
// sessions refers to it without owning it, so that Close and the deadline
// sweep can cut it. Thread-safety: Cut and Expired from any thread; the rest
// from the session's coroutine.
class Session final : public ClientWatch {
public:
    Session(SessionSocket socket, HttpServer& server);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves requests until the connection ends; the coroutine holds the
    // session. Whatever a client's bytes make the parser throw ends this
    // connection and nothing else.
    static SessionTask<void> Run(std::shared_ptr<Session> self);

    // True once the session has waited on its client past its deadline.
    bool Expired(std::int64_t now) const;

    // Ends the connection at once, busy or idle, even while a handler runs:
    // the socket is closed, which ends an operation in progress, and the
    // coroutine finds it closed at its next one.
    void Cut();

private:
    SessionTask<void> serve();
    // Has the handler answer a request that the gate let in, under the
    // connection's context; false when the handler broke or the session
    // was cut.
    bool handle(Request& request, Reply& reply);
    // What ends a request once its reply is there: the client's watch, and
    // its context.
    void endRequest(const base::Context& ctx);
    // Waits, holding no thread, until the handler's deferred answer has come
    // or the session is cut.
    SessionTask<void> awaitLater(Deferral& later);
    // Sends bytes: what the socket takes at once goes without a trip through
    // the I/O loop, and nearly always that is all of it: sendNow gives how
    // much went, and only a send that must wait for the client makes a
    // coroutine, sendRest, which sends the rest as long as the client keeps up.
    std::size_t sendNow(std::string_view head, std::string_view body, error_code& ec);
    SessionTask<error_code> sendRest(std::string_view head, std::string_view body, std::size_t sent);
    // The socket's operations, each begun under mu_, so that Cut closes the
    // socket between them and never during one.
    using Transfer = std::tuple<error_code, std::size_t>;
    SessionTask<Transfer> readSome(boost::asio::mutable_buffer room);
    SessionTask<Transfer> writeSome(boost::asio::const_buffer bytes);
    // Begins the operation that start begins, with mu_ held.
    template <typename Start>
    SessionTask<Transfer> locked(Start start);
    // Ends our side and reads what the client still sends, for a while, so
    // that unread input does not turn our last reply into a reset.
    SessionTask<void> closeGracefully();

    // Gives the next request its context; false once the session was cut.
    bool beginRequest(base::Context& ctx);
    // While a handler that asked for it runs (ClientWatch), the connection is
    // watched from another I/O thread: a client that closes it or resets it
    // cancels the request's context, so that a handler that waits (a capture
    // waiting for a finger) ends when its page goes. The watch shares its
    // state with the pending wait, which may complete after the handler has
    // returned.
    struct Watch;
    void WatchClient(const base::Context& ctx) override;
    void unwatchClient();
    // Begins the wait for the client's next bytes or its end; false once cut.
    void armWatch(const std::shared_ptr<Watch>& watch);
    static void onClientReadable(const std::shared_ptr<Watch>& watch, error_code ec);
    // The session is cut when it still waits on its client this long from
    // now; wait() lifts the deadline while the server itself is at work.
    void expire(std::chrono::milliseconds after);
    // While a body is read: the idle limit from now, but never past the
    // body's own end.
    void expireBody();
    void wait();

    static constexpr std::int64_t kNoDeadline = 0;

    SessionSocket socket_;
    HttpServer& server_;
    platform::AcceptedConnection connection_; // the socket's two ends, read once
    std::string out_;                         // the reply being sent; its room is kept across requests
    std::atomic<std::int64_t> deadline_{kNoDeadline};
    std::int64_t bodyEnd_ = 0; // when the body being read must be complete
    std::mutex mu_;            // guards the socket's use and the fields below
    base::Context ctx_;
    bool cut_ = false;
    Deferral* later_ = nullptr;    // the answer the coroutine waits for, which Cut abandons
    std::shared_ptr<Watch> watch_; // made at the first watch, used by the session's coroutine
    bool watching_ = false;        // a handler asked for the watch; the session's coroutine only
    bool deferred_ = false;        // the handler answers later; the session's coroutine only
};

} // namespace korvex::http
