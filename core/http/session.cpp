#include "core/http/session.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "core/http/http_server.h"

namespace korvex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<SessionExecutor>{});

// A reply buffer that grew past this for one large reply is given back.
constexpr std::size_t kIdleReplyBytes = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The ends of an accepted IPv4 socket; zero where the system does not tell
// (the client already gone).
platform::AcceptedConnection connectionOf(const SessionSocket& socket)
{
    error_code clientError, serverError;
    tcp::endpoint client = socket.remote_endpoint(clientError), server = socket.local_endpoint(serverError);
    platform::AcceptedConnection connection;
    if (!clientError && !serverError && client.address().is_v4() && server.address().is_v4()) {
        connection.ClientAddress = client.address().to_v4().to_uint();
        connection.ClientPort = client.port();
        connection.ServerAddress = server.address().to_v4().to_uint();
        connection.ServerPort = server.port();
    }
    return connection;
}

} // namespace

Session::Session(SessionSocket socket, HttpServer& server)
    : socket_(std::move(socket)), server_(server), connection_(connectionOf(socket_))
{ }

Session::~Session() { server_.removeSession(this); }

SessionTask<void> Session::Run(std::shared_ptr<Session> self)
{
    try {
        co_await self->serve();
    } catch (...) {
        // Only this connection ends; the socket closes with the session.
    }
}

SessionTask<void> Session::serve()
{
    RequestReader reader(server_.limits_,
                         server_.budget_); // its buffer is kept across requests: pipelined input stays in it
    Reply reply;                           // likewise its body's room, which a handler or the health cache fills
    for (bool first = true;; first = false) {
        ClearReply(reply);
        Read read = co_await readRequest(reader, first, reply);
        wait();
        if (read == Read::Gone)
            co_return; // nothing more to say, and nothing to wait for
        if (read == Read::Refused) {
            const Parser& parser = reader.parser();
            bool withBody = !parser.is_header_done() || parser.get().method() != http::verb::head;
            if (co_await sendReply(reply, false, withBody))
                co_return;
            break;
        }

        auto ctx = beginRequest();
        if (!ctx)
            co_return;
        Request request{reader.Release(), *ctx, connection_, reader.Head()};
        bool handled = read != Read::Admitted || handle(request, reply);
        ctx->Cancel();
        if (!handled)
            co_return; // a broken handler loses its connection, not the server

        bool keepAlive = request.Message.keep_alive() && !HasCloseToken(reply) && !FramingEndsConnection(request.Head);
        // A HEAD reply keeps the Content-Length of the body it leaves out.
        if (co_await sendReply(reply, keepAlive, request.Message.method() != http::verb::head))
            co_return;
        if (!keepAlive)
            break;
        reader.Trim();
        if (out_.capacity() > kIdleReplyBytes)
            std::string().swap(out_);
        if (reply.body().capacity() > kIdleReplyBytes)
            std::string().swap(reply.body());
    }
    co_await closeGracefully();
}

SessionTask<Session::Read> Session::readRequest(RequestReader& reader, bool first, Reply& reply)
{
    const Limits& limits = server_.limits_;
    auto refuse = [&](http::status status, std::string_view text) {
        WritePlainError(reply, text, status);
        return Read::Refused;
    };
    // A read that failed: its reply, or nothing when the client went away.
    auto failed = [&](const error_code& ec) {
        auto error = ErrorReply(ec);
        if (!error)
            return Read::Gone;
        // Bodies pending elsewhere end within their own time.
        if (error->first == http::status::service_unavailable)
            reply.set(http::field::retry_after, "5");
        return refuse(error->first, error->second);
    };

    Parser& parser = reader.Begin();
    bool idle = !first && !reader.Buffered();
    if (idle && server_.liveSessions_.load(std::memory_order_relaxed) > 1) {
        // The client sends its next request only once it has our reply, so a
        // read tried at once would nearly always find nothing, and cost a
        // failed receive before the wait. Tried after the other connections
        // that are ready have had their turn, under load it mostly finds the
        // request there (5 % less CPU per request under wrk). A lone
        // connection has no one to give the turn to: there the trip through
        // the scheduler is all the yield would cost.
        co_await asio::post(socket_.get_executor(), asio::use_awaitable_t<SessionExecutor>{});
    }
    expire(idle ? limits.KeepAliveIdleTime : limits.HeadTime);
    if (auto ec = co_await read(reader, RequestReader::Part::Head, idle))
        co_return failed(ec);
    const HeadView& head = reader.Head(); // HTTP/1.x only: the parser refuses other versions
    if (auto error = HostFieldError(head))
        co_return refuse(http::status::bad_request, *error);
    reply.version(head.Version);
    // "OPTIONS *" asks about the server as a whole and names no resource:
    // the server answers it itself, with an empty 200, before the gate. The
    // gate decides on the head: a refused request's body is never read, nor
    // asked for.
    Read complete = Read::Answered;
    if (!head.GlobalOptions) {
        if (!server_.admit_(reply, head))
            co_return parser.is_done() ? Read::Answered : Read::Refused;
        complete = Read::Admitted;
    }
    if (parser.is_done())
        co_return complete;

    if (auto ec = reader.ReserveBody())
        co_return failed(ec);
    // A client that asks before it sends its body would otherwise wait for
    // its own time-out first.
    if (head.Version >= 11 && boost::beast::iequals(head.Expect, "100-continue")) {
        wait();
        if (co_await send(kContinue))
            co_return Read::Gone;
    }
    bodyEnd_ = server_.now_.load(std::memory_order_relaxed) + limits.BodyTime.count();
    expireBody();
    if (auto ec = co_await read(reader, RequestReader::Part::Message, idle))
        co_return failed(ec);
    // Past a small body, "OPTIONS *" keeps no connection: its answer goes,
    // and then the connection ends.
    if (head.GlobalOptions && parser.get().body().Text.size() > limits.GlobalOptionsBodyBytes)
        co_return Read::Refused;
    co_return complete;
}

SessionTask<error_code> Session::read(RequestReader& reader, RequestReader::Part part, bool& idle)
{
    for (;;) {
        error_code ec = reader.Parse(part);
        if (ec != http::error::need_more)
            co_return ec;
        asio::mutable_buffer room;
        if (auto full = reader.Prepare(room))
            co_return full;
        auto [rec, n] = co_await readSome(room);
        reader.Commit(n);
        if (rec == asio::error::eof)
            co_return reader.End();
        if (rec)
            co_return rec;
        if (part == RequestReader::Part::Message) {
            expireBody();
        } else if (idle) {
            // The next request has begun: its head has its own time.
            idle = false;
            expire(server_.limits_.HeadTime);
        }
    }
}

bool Session::handle(const Request& request, Reply& reply)
{
    IoPool::Scope running(server_.pool_);
    try {
        server_.handler_(reply, request);
    } catch (...) {
        return false;
    }
    return true;
}

SessionTask<error_code> Session::sendReply(Reply& reply, bool keepAlive, bool withBody)
{
    out_.clear();
    WriteReply(out_, reply, keepAlive, false);
    return send(out_, withBody ? std::string_view(reply.body()) : std::string_view());
}

SessionTask<error_code> Session::send(std::string_view head, std::string_view body)
{
    // The socket is in non-blocking mode: nearly always the whole reply goes
    // at once.
    error_code ec;
    std::size_t n;
    {
        std::lock_guard lock(mu_);
        n = socket_.write_some(std::array{asio::buffer(head), asio::buffer(body)}, ec);
    }
    if (ec == asio::error::would_block)
        ec = {};
    if (ec || n == head.size() + body.size())
        co_return ec;
    // A client that does not keep up gets the rest as one piece.
    std::string_view rest = body.substr(std::max(n, head.size()) - head.size());
    if (n < head.size()) {
        std::string joined(head.substr(n));
        joined += body;
        out_ = std::move(joined);
        rest = out_;
    }
    expire(server_.limits_.SendTime);
    for (; !rest.empty() && !ec; rest.remove_prefix(n))
        std::tie(ec, n) = co_await writeSome(asio::buffer(rest));
    wait();
    co_return ec;
}

template <typename Start>
SessionTask<Session::Transfer> Session::locked(Start start)
{
    return asio::async_initiate<decltype(kTuple), void(error_code, std::size_t)>(
        [this, start](auto handler) {
            std::lock_guard lock(mu_);
            start(std::move(handler));
        },
        kTuple);
}

SessionTask<Session::Transfer> Session::readSome(asio::mutable_buffer room)
{
    return locked([this, room](auto handler) { socket_.async_read_some(room, std::move(handler)); });
}

SessionTask<Session::Transfer> Session::writeSome(asio::const_buffer bytes)
{
    return locked([this, bytes](auto handler) { socket_.async_write_some(bytes, std::move(handler)); });
}

SessionTask<void> Session::closeGracefully()
{
    {
        std::lock_guard lock(mu_);
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    expire(server_.limits_.LingerTime);
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < server_.limits_.LingerBytes;) {
        auto [ec, n] = co_await readSome(asio::buffer(sink));
        if (ec)
            break;
        total += n;
    }
}

std::optional<plugin::Context> Session::beginRequest()
{
    std::lock_guard lock(mu_);
    if (cut_)
        return std::nullopt;
    ctx_.Renew();
    return ctx_;
}

void Session::expire(std::chrono::milliseconds after)
{
    deadline_.store(server_.now_.load(std::memory_order_relaxed) + after.count(), std::memory_order_relaxed);
}

void Session::expireBody()
{
    auto idleEnd = server_.now_.load(std::memory_order_relaxed) + server_.limits_.BodyIdleTime.count();
    deadline_.store(std::min(idleEnd, bodyEnd_), std::memory_order_relaxed);
}

void Session::wait() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

bool Session::Expired(std::int64_t now) const
{
    auto deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != kNoDeadline && deadline <= now;
}

void Session::Cut()
{
    std::lock_guard lock(mu_);
    if (cut_)
        return;
    cut_ = true;
    ctx_.Cancel();
    // The shutdown sends our end of the stream before the close, which could
    // otherwise reset the connection while the client's bytes lie unread.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

} // namespace korvex::http
