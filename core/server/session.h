#pragma once

// One connection: read a request, respond, until either side ends it.
// Private to core/server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "core/plugin/plugin.h"
#include "core/server/http.h"
#include "core/server/wire.h"

namespace korvex::server {

class HttpServer;

// A session's operations run one at a time on its own strand. Named as its
// concrete type, so that the coroutine and its socket need no type-erased
// executor (which copies and releases the strand on every operation).
using SessionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, SessionExecutor>;
template <typename T>
using SessionTask = boost::asio::awaitable<T, SessionExecutor>;

// The coroutine that serves a session holds it; the server's set of live
// sessions refers to it without owning it, so that Close and the deadline
// sweep can cut it. Thread-safety: Cut and Expired from any thread; the rest
// on the session's strand.
class Session : public std::enable_shared_from_this<Session> {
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

    // Ends the connection at once, busy or idle: the peer sees the end of
    // the stream at once, even while a handler runs; the socket closes on
    // the session's strand.
    void Cut();

private:
    // How reading a request ended.
    enum class Read {
        Complete, // the parser holds it
        Refused,  // the reply holds the refusal; the connection ends after it
        Gone,     // the client went away, or did not keep its time
    };

    SessionTask<void> serve();
    SessionTask<Read> readRequest(RequestReader& reader, bool first, Reply& reply);
    // Reads until the reader has the part; idle says the connection is
    // between requests until its first byte.
    SessionTask<error_code> read(RequestReader& reader, RequestReader::Part part, bool& idle);
    // The handler's reply to a request, or none when the handler broke.
    std::optional<Reply> handle(const Request& request);
    // Frames, writes and sends a reply; false when the client is gone.
    SessionTask<bool> respond(Reply& reply, bool keepAlive, bool withBody);
    // Sends bytes: what the socket takes at once goes without a trip through
    // the I/O loop; the rest is waited for, as long as the client keeps up.
    SessionTask<error_code> send(std::string_view bytes);
    // Ends our side and reads what the client still sends, for a while, so
    // that unread input does not turn our last reply into a reset.
    SessionTask<void> closeGracefully();

    // The context of the next request, or none once the session was cut.
    std::optional<plugin::Context> beginRequest();
    // The session is cut when it still waits on its client this long from
    // now; wait() lifts the deadline while the server itself is at work.
    void expire(std::chrono::milliseconds after);
    void wait();

    static constexpr std::int64_t kNoDeadline = 0;

    SessionSocket socket_;
    HttpServer& server_;
    std::string out_; // the reply being sent; its room is kept across requests
    std::atomic<std::int64_t> deadline_{kNoDeadline};
    std::mutex mu_; // guards the fields below
    plugin::Context ctx_;
    bool cut_ = false;
};

} // namespace korvex::server
