#pragma once

// The serving machinery behind Server: a listener on the IPv4 loopback
// address, one coroutine per connection on a small pool of I/O threads, and
// the set of live sessions that Close cuts. Private to core/server.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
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
#include "core/server/limits.h"
#include "core/server/wire.h"

namespace korvex::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;
class HandlerScope;

// Thread-safety: Serve blocks on its caller's thread; Close and Port may be
// called from any thread, also while Serve runs. The object must outlive
// every session; its destructor closes it and joins the I/O threads, so it
// must not run on one of them (sessions hold no reference to it).
class HttpServer {
public:
    // Opens the listener on 127.0.0.1:port, to serve within the limits.
    // Fails with the listen error and leaves nothing behind; a port outside
    // 0..65535 is an error as well.
    static base::Expected<std::unique_ptr<HttpServer>> Listen(std::int32_t port, const Limits& limits = {});

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves connections with handler until the accept loop ends; returns
    // kErrServerClosed after Close, or the listener's error. A request with
    // a body is first put to admit on its head alone.
    base::Error Serve(HandlerFunc handler, AdmitFunc admit);

    // Closes the listener, waits until the accept loop has ended and cuts
    // every open connection at once, busy or idle. Later calls do nothing.
    base::Status Close();

    // The bound port (the one the system chose when asked for port 0).
    std::uint16_t Port() const { return port_; }

private:
    friend class Session;
    friend class HandlerScope;

    explicit HttpServer(const Limits& limits);

    asio::awaitable<void> acceptLoop();
    // Cuts the sessions whose deadline has passed, and keeps the clock they
    // are set by.
    asio::awaitable<void> sweepLoop();
    asio::awaitable<void> serveSession(std::shared_ptr<Session> session);
    asio::awaitable<void> serveRequests(Session& session);
    // Reads until the reader has the part, keeping the session's deadline:
    // idle says the connection is between requests until its first byte.
    asio::awaitable<error_code> read(Session& session, RequestReader& reader, RequestReader::Part part, bool& idle);

    void addSession(Session* s);
    void removeSession(Session* s);
    void cutSessions();

    // Around every handler call, on an I/O thread.
    void handlerBegins();
    void handlerEnded();
    void monitorLoop();
    void spareLoop();
    void joinFinishedSpares(); // with poolMu_ held

    const Limits limits_;
    // The deadlines' clock, in steady milliseconds, moved on by the sweep.
    std::atomic<std::int64_t> now_{0};

    // The context outlives everything that runs on it: declared first.
    asio::io_context ioc_;
    asio::strand<asio::io_context::executor_type> acceptStrand_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptBackoff_; // on acceptStrand_
    asio::steady_timer sweepTimer_;    // on acceptStrand_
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

    std::mutex sessionsMu_;
    std::unordered_set<Session*> sessions_;

    // The I/O threads. One serves while handlers return promptly. A handler
    // may block, as a driver that waits on its device does, and must hold up
    // its own request only: when every I/O thread has been inside a handler
    // for a while and none returned, the monitor adds a spare thread, which
    // leaves once it finds another one free.
    std::atomic<unsigned> busy_{0};            // I/O threads inside a handler
    std::atomic<std::uint64_t> handled_{0};    // handler calls that returned
    std::atomic<bool> monitorWaiting_{false};  // the monitor sleeps until a handler begins
    std::mutex poolMu_;                        // guards the fields below
    std::condition_variable poolCv_;
    std::atomic<unsigned> ioThreads_{0};       // changed with poolMu_ held
    bool stopping_ = false;
    std::list<std::jthread> spares_;
    std::vector<std::thread::id> finishedSpares_;

    // Declared last: joined before the rest goes.
    std::jthread monitor_;
    std::vector<std::jthread> threads_;
};

} // namespace korvex::server
