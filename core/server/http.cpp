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
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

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

asio::awaitable<void> WriteError(tcp::socket& socket, http::status status, std::string_view text)
{
    Reply reply;
    WritePlainError(reply, text, status);
    Frame(reply, false);
    co_await http::async_write(socket, reply, kTuple);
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
    threads_.clear(); // joins: the context runs out of work once every session has ended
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
    // Two threads even on one core, so that one slow handler does not stop
    // the accept loop; more than four would only cost memory here.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i)
        threads_.emplace_back([this] { ioc_.run(); });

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
    std::optional<std::pair<http::status, std::string_view>> refusal;

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);

        // Beast's header limit bounds what one parse step sees, not the whole
        // header: fields already taken out of the buffer no longer count, so a
        // client that sends small fields a few at a time would never be
        // stopped. The sum is kept here.
        beast::error_code ec;
        for (std::size_t headerBytes = 0; !ec && !parser.is_header_done();) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await http::async_read_some(socket, buffer, parser, kTuple);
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
        http::response_serializer<http::string_body> serializer(reply);
        // A HEAD reply keeps the Content-Length of the body it leaves out.
        error_code wec;
        if (message.method() == http::verb::head)
            std::tie(wec, std::ignore) = co_await http::async_write_header(socket, serializer, kTuple);
        else
            std::tie(wec, std::ignore) = co_await http::async_write(socket, serializer, kTuple);
        if (wec)
            co_return;
        if (!keepAlive)
            break;
        if (buffer.size() == 0 && buffer.capacity() > kIdleBufferLimit)
            buffer.shrink_to_fit();
    }

    if (refusal)
        co_await WriteError(socket, refusal->first, refusal->second);
    co_await CloseGracefully(socket);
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
