#pragma once

// The serving machinery behind Server: a listener on the IPv4 loopback
// address, one coroutine per connection on a small pool of I/O threads, and
// the set of live sessions that Close cuts. Private to core/server.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/error.h"
#include "core/server/http.h"

namespace korvex::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;

// Thread-safety: Serve blocks on its caller's thread; Close and Port may be
// called from any thread, also while Serve runs. The object must outlive
// every session; its destructor closes it and joins the I/O threads, so it
// must not run on one of them (sessions hold no reference to it).
class HttpServer {
public:
    // Opens the listener on 127.0.0.1:port. Fails with the listen error and
    // leaves nothing behind; a port outside 0..65535 is an error as well.
    static base::Expected<std::unique_ptr<HttpServer>> Listen(std::int32_t port);

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves connections with handler until the accept loop ends; returns
    // kErrServerClosed after Close, or the listener's error.
    base::Error Serve(HandlerFunc handler);

    // Closes the listener, waits until the accept loop has ended and cuts
    // every open connection at once, busy or idle. Later calls do nothing.
    base::Status Close();

    // The bound port (the one the system chose when asked for port 0).
    std::uint16_t Port() const { return port_; }

private:
    friend class Session;

    HttpServer();

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serveSession(std::shared_ptr<Session> session);

    void addSession(Session* s);
    void removeSession(Session* s);
    void cutSessions();

    // The context outlives everything that runs on it: declared first.
    asio::io_context ioc_;
    asio::strand<asio::io_context::executor_type> acceptStrand_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptBackoff_; // on acceptStrand_
    std::uint16_t port_ = 0;
    HandlerFunc handler_; // set once by Serve before any session exists

    std::mutex mu_; // guards the fields below
    std::condition_variable acceptDone_;
    bool serving_ = false;  // Serve has started the accept loop
    bool closing_ = false;  // Close has begun
    bool accepting_ = true; // the accept loop has not ended
    std::optional<base::Error> acceptFailure_;
    std::optional<base::Error> closeError_;

    std::mutex sessionsMu_;
    std::unordered_set<Session*> sessions_;

    std::vector<std::jthread> threads_; // declared last: joined before the rest goes
};

} // namespace korvex::server
