#pragma once

// The transport's server: a listener on the IPv4 loopback address, one
// session coroutine per connection on the I/O threads, the set of live
// sessions that Close and the deadline sweep cut.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "core/http/budget.h"
#include "core/http/limits.h"
#include "core/http/message.h"
#include "core/http/pool.h"

namespace korvex::http {

class Session;

// Thread-safety: Serve blocks on its caller's thread; Close and Port may be
// called from any thread, also while Serve runs. The object must outlive
// every session; its destructor closes it and joins the I/O threads, so it
// must not run on one of them.
class HttpServer {
public:
    // Opens the listener on 127.0.0.1:port, to serve within the limits.
    // Fails with the listen error and leaves nothing behind; a port outside
    // 0..65535 is an error as well.
    static base::Expected<std::unique_ptr<HttpServer>> Listen(std::int32_t port, const Limits& limits = {});

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves connections until the accept loop ends; returns
    // kErrServerClosed after Close, or the listener's error. Every request
    // but "OPTIONS *" is put to admit on its head, before any of its body
    // is read; the handler answers those admitted.
    base::Error Serve(HandlerFunc handler, AdmitFunc admit);

    // Closes the listener, waits until the accept loop has ended and cuts
    // every open connection at once, busy or idle. Later calls do nothing.
    base::Result Close();

    // The bound port (the one the system chose when asked for port 0).
    std::uint16_t Port() const { return port_; }

private:
    friend class Session;

    explicit HttpServer(const Limits& limits);

    boost::asio::awaitable<void> acceptLoop();
    // Cuts the sessions whose deadline has passed, and moves on the clock
    // that deadlines are set by.
    boost::asio::awaitable<void> sweepLoop();

    // False, and nothing added, when the connection limit is reached.
    bool addSession(Session* s);
    void removeSession(Session* s);
    void cutSessions();

    const Limits limits_;
    // The sessions' readers take from it; once a burst of large requests
    // has ended, the sweep has the allocator give their memory back.
    Budget budget_;
    std::atomic<bool> trimDue_{false};
    // The deadlines' coarse clock, in steady milliseconds, moved on by the
    // sweep.
    std::atomic<std::int64_t> now_{0};

    // The context outlives everything that runs on it: declared first.
    boost::asio::io_context ioc_;
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
    boost::asio::ip::tcp::acceptor acceptor_; // on acceptStrand_
    boost::asio::steady_timer acceptBackoff_; // on acceptStrand_
    boost::asio::steady_timer sweepTimer_;    // on acceptStrand_
    std::uint16_t port_ = 0;
    HandlerFunc handler_; // set once by Serve before any session exists
    AdmitFunc admit_;     // likewise

    std::mutex mu_; // guards the fields below
    std::condition_variable acceptDone_;
    bool serving_ = false;  // Serve has started the accept loop
    bool closing_ = false;  // Close has begun
    bool accepting_ = true; // the accept loop has not ended
    std::optional<base::Error> acceptFailure_;
    std::optional<base::Error> closeError_;

    std::mutex sessionsMu_; // guards sessions_
    std::unordered_set<Session*> sessions_;
    // How many sessions are live, read without the lock: only a hint.
    std::atomic<std::size_t> liveSessions_{0};

    // Declared last: its end joins the I/O threads before the rest goes.
    IoPool pool_{ioc_};
};

} // namespace korvex::http
