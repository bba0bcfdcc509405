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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/server/http_server.h"
#include "core/server/server.h"
#include "platform/build_info.h"

namespace korvex::server {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// A body that "OPTIONS *" may carry and still keep the connection.
constexpr std::size_t kGlobalOptionsBodyLimit = 4096;
// A read buffer that grew past this for one large request is given back
// once it is empty, so that a connection left idle afterwards stays small.
constexpr std::size_t kIdleBufferLimit = 16 * 1024;
// What a connection that is being closed after an error may still send us
// before it is cut; reading it lets the client see our reply instead of a
// reset.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
// How long every I/O thread may sit in a handler before the monitor adds
// one; how many there may be at most; how often a spare thread without work
// looks whether it is still needed.
constexpr std::chrono::milliseconds kStallLimit{20};
constexpr unsigned kMaxIoThreads = 32;
constexpr std::chrono::seconds kSpareCheck{1};

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per
// I/O thread.
std::string_view HttpDate()
{
    using namespace std::chrono;
    struct Cache {
        std::int64_t second = -1;
        std::array<char, 32> text{};
        int length = 0;
    };
    thread_local Cache cache;
    auto now = floor<seconds>(system_clock::now());
    if (now.time_since_epoch().count() != cache.second) {
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        auto day = floor<days>(now);
        year_month_day ymd{day};
        hh_mm_ss hms{now - day};
        cache.length = std::snprintf(cache.text.data(), cache.text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
            kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
            kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
            static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
            static_cast<int>(hms.seconds().count()));
        cache.second = now.time_since_epoch().count();
    }
    return {cache.text.data(), static_cast<std::size_t>(cache.length)};
}

bool HasCloseToken(const Reply& reply)
{
    auto it = reply.find(http::field::connection);
    if (it == reply.end())
        return false;
    for (auto token : http::token_list(it->value()))
        if (beast::iequals(token, "close"))
            return true;
    return false;
}

// The reply a request gets when reading it failed, or none when the client
// simply went away.
std::optional<std::pair<http::status, std::string_view>> ReadErrorReply(const error_code& ec)
{
    if (ec == http::error::header_limit)
        return {{http::status::request_header_fields_too_large, "431 Request Header Fields Too Large"}};
    if (ec == http::error::body_limit)
        return {{http::status::payload_too_large, "413 Request Entity Too Large"}};
    if (ec.category() != http::make_error_code(http::error::bad_method).category())
        return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    return {{http::status::bad_request, "400 Bad Request"}};
}

// Sets the framing of a reply: length, date and connection. Statuses that
// carry no body lose any body a handler wrote.
void Frame(Reply& reply, bool keepAlive)
{
    unsigned code = reply.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) {
        reply.body().clear();
        reply.erase(http::field::content_length);
        reply.erase(http::field::transfer_encoding);
        reply.set(http::field::date, HttpDate());
    } else {
        reply.set(http::field::date, HttpDate());
        reply.prepare_payload();
    }
    reply.keep_alive(keepAlive);
}

bool IsTemporaryAcceptError(const error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset
        || ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space
        || ec == asio::error::no_memory || ec == asio::error::try_again || ec == asio::error::interrupted
        || ec == boost::system::errc::too_many_files_open_in_system;
}

using Parser = http::request_parser<http::string_body>;

// One step of reading a request, as Beast's read_some takes it but without
// its composed operation, which costs more than the parsing on this path:
// parses what the buffer holds and reads from the socket while the parser
// needs more. Returns the bytes the parser took.
asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(tcp::socket& socket, beast::flat_buffer& buffer,
    Parser& parser)
{
    std::size_t used = 0;
    for (;;) {
        if (buffer.size() > 0) {
            error_code ec;
            std::size_t taken = parser.put(buffer.data(), ec);
            buffer.consume(taken);
            used += taken;
            if (ec != http::error::need_more)
                co_return std::tuple{ec, used};
        }
        std::size_t room = beast::read_size(buffer, 65536);
        if (room == 0)
            co_return std::tuple{error_code(http::error::buffer_overflow), used};
        auto [rec, n] = co_await socket.async_read_some(buffer.prepare(room), kTuple);
        buffer.commit(n);
        if (rec == asio::error::eof) {
            // The end of the stream completes nothing in a request: it cuts
            // one short, or ends a connection that was between requests.
            if (!parser.got_some())
                co_return std::tuple{error_code(http::error::end_of_stream), used};
            error_code ec;
            parser.put_eof(ec);
            co_return std::tuple{ec, used};
        }
        if (rec)
            co_return std::tuple{rec, used};
    }
}

// The reply as it goes on the wire, appended to out: the status line, the
// header fields in the order they were set, the blank line and, unless left
// out, the body.
void Serialize(std::string& out, const Reply& reply, bool withBody)
{
    unsigned version = reply.version();
    unsigned code = reply.result_int();
    std::string_view reason = reply.reason();
    const char status[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
        static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100 % 10),
        static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    out.append(status, sizeof status);
    out.append(reason);
    out.append("\r\n");
    for (const auto& field : reply) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
    if (withBody)
        out.append(reply.body());
}

// Sends bytes: what the socket takes at once goes without a trip through
// the I/O loop, which is nearly always all of a reply; the rest is waited
// for. The socket is in non-blocking mode.
asio::awaitable<error_code> Send(tcp::socket& socket, std::string_view bytes)
{
    error_code ec;
    std::size_t n = socket.write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block)
        ec = {};
    if (ec || n == bytes.size())
        co_return ec;
    auto [wec, ignored] = co_await asio::async_write(socket, asio::buffer(bytes.substr(n)), kTuple);
    co_return wec;
}

asio::awaitable<void> WriteError(tcp::socket& socket, http::status status, std::string_view text)
{
    Reply reply;
    WritePlainError(reply, text, status);
    Frame(reply, false);
    std::string out;
    Serialize(out, reply, true);
    co_await Send(socket, out);
}

// Ends our side and reads what the client still sends until it closes too,
// so that unread input does not turn our last reply into a reset.
asio::awaitable<void> CloseGracefully(tcp::socket& socket)
{
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < kLingerLimit;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec)
            break;
        total += n;
    }
}

} // namespace

// One connection. The coroutine that serves it holds it; the server's set
// of live sessions refers to it without owning it, so that Close can cut it.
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

    tcp::socket socket; // its executor is the session's strand

private:
    HttpServer& server_;
    std::mutex mu_;
    plugin::Context ctx_;
    bool cut_ = false;
};

HttpServer::HttpServer() : acceptStrand_(asio::make_strand(ioc_)), acceptor_(acceptStrand_), acceptBackoff_(acceptStrand_) {}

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

base::Expected<std::unique_ptr<HttpServer>> HttpServer::Listen(std::int32_t port)
{
    if (port < 0 || port > 65535)
        return base::Fail("listen tcp: address " + std::to_string(port) + ": invalid port");
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto fail = [&](std::string_view step, const error_code& ec) {
        return base::Fail(base::Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message(),
            ec.value()));
    };

    std::unique_ptr<HttpServer> s(new HttpServer());
    error_code ec;
    s->acceptor_.open(tcp::v4(), ec);
    if (ec)
        return fail("socket", ec);
    // Lets a restarted server bind while connections of the last one sit in
    // TIME_WAIT. Windows gives the option another meaning: there it would
    // let a second listener take a port that is in use.
    if (platform::TargetOS() != "windows")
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

base::Error HttpServer::Serve(HandlerFunc handler)
{
    {
        std::lock_guard lock(mu_);
        if (closing_)
            return base::Error(std::string(kErrServerClosed));
        handler_ = std::move(handler);
        serving_ = true;
    }
    asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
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

asio::awaitable<void> HttpServer::serveSession(std::shared_ptr<Session> session)
{
    tcp::socket& socket = session->socket;
    beast::flat_buffer buffer; // kept across requests: pipelined input stays in it
    std::string out;           // the reply being sent; its room is kept across requests
    std::optional<std::pair<http::status, std::string_view>> refusal;

    for (;;) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);

        // Beast's header limit bounds what one parse step sees, not the whole
        // header: fields already taken out of the buffer no longer count, so a
        // client that sends small fields a few at a time would never be
        // stopped. The sum is kept here.
        beast::error_code ec;
        for (std::size_t headerBytes = 0; !ec && !parser.is_header_done();) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await ReadSome(socket, buffer, parser);
            headerBytes += n;
            if (!ec && headerBytes > kHeaderLimit)
                ec = http::error::header_limit;
        }
        if (ec) {
            refusal = ReadErrorReply(ec);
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
        if (!parser.is_done()) {
            // A client that asks before it sends its body would otherwise
            // wait for its own time-out first.
            if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
                if (wec)
                    break;
            }
            auto [bec, bn] = co_await http::async_read(socket, buffer, parser, kTuple);
            if (bec) {
                refusal = ReadErrorReply(bec);
                break;
            }
        }

        auto ctx = session->BeginRequest();
        if (!ctx)
            break;
        Request request{parser.release(), *ctx};
        const auto& message = request.Message;
        Reply reply;
        reply.version(message.version());
        bool keepAlive = message.keep_alive();
        bool failed = false;

        if (message.method_string() == "OPTIONS" && message.target() == "*") {
            // Answered here, before the request gate: it asks about the
            // server as a whole and names no resource. The framing below
            // gives the empty reply its "Content-Length: 0".
            if (message.body().size() > kGlobalOptionsBodyLimit)
                keepAlive = false;
        } else {
            handlerBegins();
            try {
                handler_(reply, request);
            } catch (...) {
                failed = true; // a broken handler loses its connection, not the server
            }
            handlerEnded();
        }
        ctx->Cancel();
        if (failed)
            co_return;

        keepAlive = keepAlive && !HasCloseToken(reply);
        Frame(reply, keepAlive);
        // A HEAD reply keeps the Content-Length of the body it leaves out.
        out.clear();
        Serialize(out, reply, message.method() != http::verb::head);
        if (co_await Send(socket, out))
            co_return;
        if (!keepAlive)
            break;
        if (buffer.size() == 0 && buffer.capacity() > kIdleBufferLimit)
            buffer.shrink_to_fit();
        if (out.capacity() > kIdleBufferLimit)
            std::string().swap(out);
    }

    if (refusal)
        co_await WriteError(socket, refusal->first, refusal->second);
    co_await CloseGracefully(socket);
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
