#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "core/server/http_server.h"
#include "core/server/server.h"
#include "core/server/wire.h"
#include "platform/sockets.h"

namespace korvex::server {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long every I/O thread may sit in a handler before the monitor adds
// one; how many there may be at most; how often a spare thread without work
// looks whether it is still needed.
constexpr std::chrono::milliseconds kStallLimit{20};
constexpr unsigned kMaxIoThreads = 32;
constexpr std::chrono::seconds kSpareCheck{1};
// A reply buffer that grew past this for one large reply is given back.
constexpr std::size_t kIdleReplyBytes = 16 * 1024;

// The coarse clock of the deadlines: milliseconds on the steady clock.
std::int64_t SteadyMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often the deadlines are looked at: often enough for the shortest of
// them to be kept to within a quarter of itself, and at least once a second.
std::chrono::milliseconds SweepPeriod(const Limits& limits)
{
    auto shortest = std::min({limits.HeadTime, limits.BodyIdleTime, limits.SendTime, limits.KeepAliveIdleTime,
        limits.LingerTime});
    return std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

bool IsTemporaryAcceptError(const error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset
        || ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space
        || ec == asio::error::no_memory || ec == asio::error::try_again || ec == asio::error::interrupted
        || ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

// One connection. The coroutine that serves it holds it; the server's set
// of live sessions refers to it without owning it, so that Close and the
// deadline sweep can cut it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket s, HttpServer& server) : socket(std::move(s)), server_(server) {}
    ~Session() { server_.removeSession(this); }

    // The context of the next request, or none once the session was cut.
    std::optional<plugin::Context> BeginRequest()
    {
        std::lock_guard lock(mu_);
        if (cut_)
            return std::nullopt;
        ctx_ = plugin::Context::WithCancel();
        return ctx_;
    }

    // The session is cut when it is still waiting on its client this long
    // from now (on the server's coarse clock); Wait() lifts the deadline while
    // the server itself is at work.
    void Expire(std::chrono::milliseconds after)
    {
        deadline_.store(server_.now_.load(std::memory_order_relaxed) + after.count(), std::memory_order_relaxed);
    }
    void Wait() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }
    bool Expired(std::int64_t now) const
    {
        auto deadline = deadline_.load(std::memory_order_relaxed);
        return deadline != kNoDeadline && deadline <= now;
    }

    // Called with the server's session lock held, from any thread, also
    // while a handler runs on this session's strand. The shutdown takes
    // effect at once (the peer sees the end of the stream even when the
    // strand is busy); the close, which frees the socket and ends any
    // pending operation on every system, waits for the strand.
    void Cut()
    {
        {
            std::lock_guard lock(mu_);
            if (cut_)
                return;
            cut_ = true;
            ctx_.Cancel();
        }
        // Only reads the native handle, which nothing changes before the
        // session has left the server's set.
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        // The reference goes with the handler: dropping the last one here
        // would end the session under the lock that its end takes.
        if (auto self = weak_from_this().lock())
            asio::post(socket.get_executor(), [self = std::move(self)] {
                error_code e;
                self->socket.close(e);
            });
    }

    // Sends bytes: what the socket takes at once goes without a trip through
    // the I/O loop, which is nearly always all of a reply; the rest is waited
    // for, as long as the client takes some of it in time. The socket is in
    // non-blocking mode.
    asio::awaitable<error_code> Send(std::string_view bytes)
    {
        error_code ec;
        std::size_t n = socket.write_some(asio::buffer(bytes), ec);
        if (ec == asio::error::would_block)
            ec = {};
        if (ec || n == bytes.size())
            co_return ec;
        Expire(server_.limits_.SendTime);
        auto [wec, ignored] = co_await asio::async_write(socket, asio::buffer(bytes.substr(n)), kTuple);
        Wait();
        co_return wec;
    }

    // Ends our side and reads what the client still sends until it closes
    // too, so that unread input does not turn our last reply into a reset.
    asio::awaitable<void> CloseGracefully()
    {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        Expire(server_.limits_.LingerTime);
        std::array<char, 4096> sink;
        for (std::size_t total = 0; total < server_.limits_.LingerBytes;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
            if (ec)
                break;
            total += n;
        }
    }

    tcp::socket socket; // its executor is the session's strand

private:
    static constexpr std::int64_t kNoDeadline = 0;

    HttpServer& server_;
    std::atomic<std::int64_t> deadline_{kNoDeadline};
    std::mutex mu_;
    plugin::Context ctx_;
    bool cut_ = false;
};

// Counts a running handler for the monitor of the I/O threads.
class HandlerScope {
public:
    explicit HandlerScope(HttpServer& server) : server_(server) { server_.handlerBegins(); }
    ~HandlerScope() { server_.handlerEnded(); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    HttpServer& server_;
};

HttpServer::HttpServer(const Limits& limits)
    : limits_(limits), acceptStrand_(asio::make_strand(ioc_)), acceptor_(acceptStrand_), acceptBackoff_(acceptStrand_),
      sweepTimer_(acceptStrand_)
{
    now_ = SteadyMillis();
}

HttpServer::~HttpServer()
{
    (void)Close();
    {
        std::lock_guard lock(poolMu_);
        stopping_ = true;
        poolCv_.notify_all();
    }
    if (monitor_.joinable())
        monitor_.join();
    threads_.clear(); // joins: the context runs out of work once every session has ended
    spares_.clear();  // and then every spare thread leaves as well
}

base::Expected<std::unique_ptr<HttpServer>> HttpServer::Listen(std::int32_t port, const Limits& limits)
{
    if (port < 0 || port > 65535)
        return base::Fail("listen tcp: address " + std::to_string(port) + ": invalid port");
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto fail = [&](std::string_view step, const error_code& ec) {
        return base::Fail(base::Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message(),
            ec.value()));
    };

    std::unique_ptr<HttpServer> s(new HttpServer(limits));
    platform::RaiseOpenFileLimit();
    error_code ec;
    s->acceptor_.open(tcp::v4(), ec);
    if (ec)
        return fail("socket", ec);
    if (platform::ReuseAddressOnListen())
        s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    s->acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)), ec);
    if (ec)
        return fail("bind", ec);
    s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("listen", ec);
    s->port_ = s->acceptor_.local_endpoint(ec).port();
    return s;
}

base::Error HttpServer::Serve(HandlerFunc handler, AdmitFunc admit)
{
    {
        std::lock_guard lock(mu_);
        if (closing_)
            return base::Error(std::string(kErrServerClosed));
        handler_ = std::move(handler);
        admit_ = std::move(admit);
        serving_ = true;
    }
    asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
    asio::co_spawn(acceptStrand_, sweepLoop(), asio::detached);
    // One thread serves all connections: a second one would mostly cost
    // hand-overs between the two. The monitor adds spares while handlers block.
    ioThreads_ = 1;
    threads_.emplace_back([this] { ioc_.run(); });
    monitor_ = std::jthread([this] { monitorLoop(); });

    std::unique_lock lock(mu_);
    acceptDone_.wait(lock, [this] { return !accepting_; });
    if (acceptFailure_)
        return *acceptFailure_;
    return base::Error(std::string(kErrServerClosed));
}

base::Status HttpServer::Close()
{
    std::unique_lock lock(mu_);
    if (closing_)
        return {};
    closing_ = true;
    if (!serving_) {
        // No thread runs on the context yet: the acceptor is ours alone.
        accepting_ = false;
        error_code ec;
        acceptor_.close(ec);
        if (ec)
            return base::Fail(base::Error(ec.message(), ec.value()));
        return {};
    }
    // The acceptor belongs to the accept loop's strand; closing it there
    // aborts the pending accept, which ends the loop.
    asio::post(acceptStrand_, [this] {
        error_code ec;
        acceptor_.close(ec);
        acceptBackoff_.cancel();
        sweepTimer_.cancel();
        if (ec) {
            std::lock_guard l(mu_);
            closeError_ = base::Error(ec.message(), ec.value());
        }
    });
    acceptDone_.wait(lock, [this] { return !accepting_; });
    auto closeError = closeError_;
    lock.unlock();

    cutSessions();
    if (closeError)
        return base::Fail(*closeError);
    return {};
}

asio::awaitable<void> HttpServer::acceptLoop()
{
    std::optional<base::Error> failure;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
        if (ec) {
            if (!acceptor_.is_open())
                break; // closed by Close
            if (IsTemporaryAcceptError(ec)) {
                // Out of descriptors or memory, or a client that left before
                // we took it: wait a little and try again, as long as it lasts.
                backoff = std::min<std::chrono::milliseconds>(
                    backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2, std::chrono::seconds(1));
                acceptBackoff_.expires_after(backoff);
                co_await acceptBackoff_.async_wait(kTuple);
                continue;
            }
            failure = base::Error("accept tcp 127.0.0.1:" + std::to_string(port_) + ": " + ec.message(), ec.value());
            break;
        }
        backoff = std::chrono::milliseconds(0);
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // For Send's first try; waiting stays with the I/O loop. A socket
        // that cannot have it could block a thread in Send: it is dropped.
        if (socket.non_blocking(true, ec); ec) {
            socket.close(ignored);
            continue;
        }
        auto session = std::make_shared<Session>(std::move(socket), *this);
        addSession(session.get());
        auto executor = session->socket.get_executor();
        asio::co_spawn(executor, serveSession(std::move(session)), asio::detached);
    }
    std::lock_guard lock(mu_);
    accepting_ = false;
    acceptFailure_ = std::move(failure);
    acceptDone_.notify_all();
}

asio::awaitable<void> HttpServer::sweepLoop()
{
    const auto period = SweepPeriod(limits_);
    for (;;) {
        sweepTimer_.expires_after(period);
        auto [ec] = co_await sweepTimer_.async_wait(kTuple);
        if (ec || !acceptor_.is_open())
            break; // closed by Close
        std::int64_t now = SteadyMillis();
        now_.store(now, std::memory_order_relaxed);
        std::lock_guard lock(sessionsMu_);
        for (Session* s : sessions_)
            if (s->Expired(now))
                s->Cut();
    }
}

asio::awaitable<error_code> HttpServer::read(Session& session, RequestReader& reader, RequestReader::Part part,
    bool& idle)
{
    for (;;) {
        error_code ec = reader.Parse(part);
        if (ec != http::error::need_more)
            co_return ec;
        auto room = reader.Prepare();
        if (room.size() == 0)
            co_return error_code(http::error::buffer_overflow);
        auto [rec, n] = co_await session.socket.async_read_some(room, kTuple);
        reader.Commit(n);
        if (rec == asio::error::eof)
            co_return reader.End();
        if (rec)
            co_return rec;
        if (part == RequestReader::Part::Message) {
            session.Expire(limits_.BodyIdleTime);
        } else if (idle) {
            // The next request has begun: its head has its own time.
            idle = false;
            session.Expire(limits_.HeadTime);
        }
    }
}

asio::awaitable<void> HttpServer::serveSession(std::shared_ptr<Session> session)
{
    try {
        co_await serveRequests(*session);
    } catch (...) {
        // Whatever a client's bytes make the parser throw ends that client's
        // connection and nothing else.
    }
}

asio::awaitable<void> HttpServer::serveRequests(Session& session)
{
    RequestReader reader(limits_); // its buffer is kept across requests: pipelined input stays in it
    std::string out;               // the reply being sent; its room is kept across requests
    std::optional<std::pair<http::status, std::string_view>> refusal;

    for (bool first = true;; first = false) {
        Parser& parser = reader.Begin();
        bool idle = !first && !reader.Buffered();
        session.Expire(idle ? limits_.KeepAliveIdleTime : limits_.HeadTime);
        if (auto ec = co_await read(session, reader, RequestReader::Part::Head, idle)) {
            refusal = ErrorReply(ec);
            break;
        }
        const auto& header = parser.get(); // HTTP/1.x only: the parser refuses other versions
        // HTTP/1.1 requires exactly one Host header; HTTP/1.0 allows none.
        auto hosts = header.count(http::field::host);
        if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
            refusal = {{http::status::bad_request,
                hosts > 1 ? "400 Bad Request: too many Host headers" : "400 Bad Request: missing required Host header"}};
            break;
        }
        const bool globalOptions = header.method_string() == "OPTIONS" && header.target() == "*";
        if (!parser.is_done()) {
            if (!globalOptions) {
                // The gate decides on the head: a refused request's body is
                // never read, nor asked for.
                Reply reply;
                reply.version(header.version());
                if (!admit_(reply, header)) {
                    session.Wait();
                    Frame(reply, false);
                    out.clear();
                    Serialize(out, reply, header.method() != http::verb::head);
                    if (!co_await session.Send(out))
                        co_await session.CloseGracefully();
                    co_return;
                }
            }
            // A client that asks before it sends its body would otherwise
            // wait for its own time-out first.
            if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (co_await session.Send(kContinue))
                    co_return;
            }
            session.Expire(limits_.BodyIdleTime);
            if (auto ec = co_await read(session, reader, RequestReader::Part::Message, idle)) {
                refusal = ErrorReply(ec);
                break;
            }
        }
        session.Wait();

        auto ctx = session.BeginRequest();
        if (!ctx)
            co_return;
        Request request{parser.release(), *ctx};
        const auto& message = request.Message;
        Reply reply;
        reply.version(message.version());
        bool keepAlive = message.keep_alive();
        bool failed = false;

        if (globalOptions) {
            // Answered here, before the request gate: it asks about the
            // server as a whole and names no resource. The framing below
            // gives the empty reply its "Content-Length: 0".
            if (message.body().size() > limits_.GlobalOptionsBodyBytes)
                keepAlive = false;
        } else {
            HandlerScope running(*this);
            try {
                handler_(reply, request);
            } catch (...) {
                failed = true; // a broken handler loses its connection, not the server
            }
        }
        ctx->Cancel();
        if (failed)
            co_return;

        keepAlive = keepAlive && !HasCloseToken(reply);
        Frame(reply, keepAlive);
        // A HEAD reply keeps the Content-Length of the body it leaves out.
        out.clear();
        Serialize(out, reply, message.method() != http::verb::head);
        if (co_await session.Send(out))
            co_return;
        if (!keepAlive)
            break;
        reader.Trim();
        if (out.capacity() > kIdleReplyBytes)
            std::string().swap(out);
    }

    session.Wait();
    if (refusal) {
        Reply reply;
        WritePlainError(reply, refusal->second, refusal->first);
        Frame(reply, false);
        out.clear();
        Serialize(out, reply, true);
        if (co_await session.Send(out))
            co_return;
    }
    co_await session.CloseGracefully();
}

void HttpServer::handlerBegins()
{
    // Wakes the monitor when it sleeps for want of a running handler. The
    // monitor sets monitorWaiting_ before it looks at busy_ a last time, and
    // both are sequentially consistent: one of the two sees the other.
    if (busy_.fetch_add(1) == 0 && monitorWaiting_.load()) {
        std::lock_guard lock(poolMu_);
        poolCv_.notify_all();
    }
}

void HttpServer::handlerEnded()
{
    handled_.fetch_add(1, std::memory_order_relaxed);
    busy_.fetch_sub(1);
}

void HttpServer::monitorLoop()
{
    std::unique_lock lock(poolMu_);
    while (!stopping_) {
        joinFinishedSpares();
        if (busy_ == 0) {
            monitorWaiting_ = true;
            poolCv_.wait(lock, [this] { return stopping_ || busy_ > 0 || !finishedSpares_.empty(); });
            monitorWaiting_ = false;
            continue;
        }
        std::uint64_t before = handled_.load(std::memory_order_relaxed);
        poolCv_.wait_for(lock, kStallLimit, [this] { return stopping_; });
        if (stopping_)
            break;
        if (busy_ >= ioThreads_ && handled_.load(std::memory_order_relaxed) == before && ioThreads_ < kMaxIoThreads) {
            ++ioThreads_;
            spares_.emplace_back([this] { spareLoop(); });
        }
    }
}

void HttpServer::spareLoop()
{
    // Serves until another I/O thread is free again (looked at after each
    // handler, and now and then while there is no work), or until no work is
    // left at all.
    std::unique_lock lock(poolMu_, std::defer_lock);
    for (;;) {
        (void)ioc_.run_one_for(kSpareCheck);
        lock.lock();
        if (ioc_.stopped() || busy_ + 1 < ioThreads_)
            break;
        lock.unlock();
    }
    --ioThreads_;
    finishedSpares_.push_back(std::this_thread::get_id());
    poolCv_.notify_all(); // for the monitor to join it
}

void HttpServer::joinFinishedSpares()
{
    for (auto id : finishedSpares_)
        spares_.remove_if([id](const std::jthread& t) { return t.get_id() == id; }); // joins: it has left
    finishedSpares_.clear();
}

void HttpServer::addSession(Session* s)
{
    std::lock_guard lock(sessionsMu_);
    sessions_.insert(s);
}

void HttpServer::removeSession(Session* s)
{
    std::lock_guard lock(sessionsMu_);
    sessions_.erase(s);
}

void HttpServer::cutSessions()
{
    std::lock_guard lock(sessionsMu_);
    for (Session* s : sessions_)
        s->Cut();
}

} // namespace korvex::server
