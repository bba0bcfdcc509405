#include "core/http/session.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/http_server.h"

namespace korvex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<SessionExecutor>{});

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
    Exchange exchange(server_.limits_, server_.budget_, server_.admit_,
                      [this](Reply& reply, Request& request) { return handle(request, reply); });
    for (bool first = true;; first = false) {
        bool idle = !first && !exchange.Buffered();
        exchange.Begin();
        if (idle && server_.liveSessions_.load(std::memory_order_relaxed) > 1) {
            // The client sends its next request only once it has our reply, so
            // a read tried at once would nearly always find nothing, and cost a
            // failed receive before the wait. Tried after the other connections
            // that are ready have had their turn, under load it mostly finds the
            // request there (5 % less CPU per request under wrk). A lone
            // connection has no one to give the turn to: there the trip through
            // the scheduler is all the yield would cost.
            co_await asio::post(socket_.get_executor(), asio::use_awaitable_t<SessionExecutor>{});
        }
        expire(idle ? server_.limits_.KeepAliveIdleTime : server_.limits_.HeadTime);
        // The exchange is fed from the socket until it has the reply, or the
        // connection ends; idle says the connection is between requests until
        // its first byte.
        using Step = Exchange::Step;
        Step step;
        for (bool inBody = false;;) {
            step = exchange.Advance();
            if (step == Step::Respond || step == Step::Close)
                break;
            if (step == Step::Await) {
                co_await awaitLater(exchange.Later());
                continue;
            }
            if (step == Step::Continue) {
                wait();
                error_code ec;
                if (std::size_t sent = sendNow(kContinue, {}, ec); !ec && sent < kContinue.size())
                    ec = co_await sendRest(kContinue, {}, sent);
                if (ec) {
                    step = Step::Close;
                    break;
                }
                continue;
            }
            bool body = step == Step::ReadBody;
            if (body && !std::exchange(inBody, true)) {
                bodyEnd_ = server_.now_.load(std::memory_order_relaxed) + server_.limits_.BodyTime.count();
                expireBody();
            }
            asio::mutable_buffer room;
            if (!exchange.Prepare(room))
                continue; // a limit: the exchange answers it
            auto [ec, n] = co_await readSome(room);
            exchange.Commit(n);
            if (ec == asio::error::eof) {
                exchange.End();
            } else if (ec) {
                exchange.Fail(ec);
            } else if (body) {
                expireBody();
            } else if (idle) {
                // The next request has begun: its head has its own time.
                idle = false;
                expire(server_.limits_.HeadTime);
            }
        }
        wait();
        if (std::exchange(deferred_, false))
            endRequest(ctx_); // the coroutine alone renews it
        if (step == Step::Close)
            co_return; // nothing more to say, and nothing to wait for
        // The head is written into out_, and sent with the body from where
        // the handler left it, in one gathered write.
        Reply& reply = exchange.reply();
        out_.clear();
        WriteReply(out_, reply, exchange.KeepAlive(), false);
        std::string_view body = exchange.WithBody() ? std::string_view(reply.body()) : std::string_view();
        error_code ec;
        if (std::size_t sent = sendNow(out_, body, ec); !ec && sent < out_.size() + body.size())
            ec = co_await sendRest(out_, body, sent);
        if (ec)
            co_return;
        if (!exchange.KeepAlive())
            break;
        exchange.Trim();
        if (out_.capacity() > kIdleReplyBytes)
            std::string().swap(out_);
    }
    co_await closeGracefully();
}

bool Session::handle(Request& request, Reply& reply)
{
    wait(); // the server is at work now, not the client
    if (!beginRequest(request.Context))
        return false;
    request.Connection = connection_;
    request.Watch = this;
    bool handled = true;
    {
        IoPool::Scope running(server_.pool_);
        try {
            server_.handler_(reply, request);
        } catch (...) {
            handled = false; // a broken handler loses its connection, not the server
        }
    }
    request.Watch = nullptr;
    if (handled && request.Later->Deferred()) {
        // Its answer comes later: the watch and the context last until then.
        deferred_ = true;
        return true;
    }
    endRequest(request.Context);
    return handled;
}

void Session::endRequest(const base::Context& ctx)
{
    if (watching_)
        unwatchClient();
    ctx.Cancel();
}

SessionTask<void> Session::awaitLater(Deferral& later)
{
    using Token = asio::use_awaitable_t<SessionExecutor>;
    co_await asio::async_initiate<const Token&, void()>(
        [this, &later](auto handler) {
            // The context counts the wait as work, so that its threads stay
            // until the answer (or the cut) hands the coroutine back to one.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler, socket_.get_executor()));
            auto resume = std::make_shared<decltype(handler)>(std::move(handler));
            std::lock_guard lock(mu_);
            later_ = &later;
            later.OnSettled([resume, work] { asio::post(work.get_executor(), [resume] { (*resume)(); }); });
            if (cut_)
                later.Abandon();
        },
        Token{});
    std::lock_guard lock(mu_);
    later_ = nullptr;
}

std::size_t Session::sendNow(std::string_view head, std::string_view body, error_code& ec)
{
    // The socket is in non-blocking mode.
    std::size_t n;
    {
        std::lock_guard lock(mu_);
        n = socket_.write_some(std::array{asio::buffer(head), asio::buffer(body)}, ec);
    }
    if (ec == asio::error::would_block) {
        ec = {};
        n = 0;
    }
    return n;
}

SessionTask<error_code> Session::sendRest(std::string_view head, std::string_view body, std::size_t sent)
{
    // A client that does not keep up gets the rest as one piece.
    std::string_view rest = body.substr(std::max(sent, head.size()) - head.size());
    if (sent < head.size()) {
        std::string joined(head.substr(sent));
        joined += body;
        out_ = std::move(joined);
        rest = out_;
    }
    expire(server_.limits_.SendTime);
    error_code ec;
    for (std::size_t n = 0; !rest.empty() && !ec; rest.remove_prefix(n))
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

bool Session::beginRequest(base::Context& ctx)
{
    std::lock_guard lock(mu_);
    if (cut_)
        return false;
    ctx_.Renew();
    ctx = ctx_;
    return true;
}

struct Session::Watch {
    std::mutex mu;              // taken before the session's mu_, never after
    Session* session = nullptr; // set while a handler runs; the session lives as long
    base::Context ctx;          // the running request's
};

void Session::WatchClient(const base::Context& ctx)
{
    if (watching_)
        return;
    watching_ = true;
    if (!watch_)
        watch_ = std::make_shared<Watch>();
    {
        std::lock_guard lock(watch_->mu);
        watch_->session = this;
        watch_->ctx = ctx;
    }
    armWatch(watch_);
}

void Session::unwatchClient()
{
    watching_ = false;
    {
        std::lock_guard lock(watch_->mu);
        watch_->session = nullptr;
        watch_->ctx = {};
    }
    // The wait is the socket's only operation now: it ends as aborted, and
    // its completion finds no session to look at.
    std::lock_guard lock(mu_);
    error_code ignored;
    socket_.cancel(ignored);
}

void Session::armWatch(const std::shared_ptr<Watch>& watch)
{
    std::lock_guard lock(mu_);
    if (cut_)
        return;
    socket_.async_wait(tcp::socket::wait_read, [watch](error_code ec) { onClientReadable(watch, ec); });
}

void Session::onClientReadable(const std::shared_ptr<Watch>& watch, error_code ec)
{
    if (ec)
        return; // aborted at the handler's end, or the socket closed by Cut
    std::lock_guard lock(watch->mu);
    Session* session = watch->session;
    if (!session)
        return; // the handler returned meanwhile
    // A look at what is there, taken from no one: the next request's bytes
    // stay for the session's next read.
    char byte;
    std::size_t n = 0;
    error_code peek;
    {
        std::lock_guard socketLock(session->mu_);
        if (session->cut_)
            return;
        n = session->socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
    }
    if (peek == asio::error::would_block) {
        session->armWatch(watch);
    } else if (peek || n == 0) {
        watch->ctx.Cancel(); // the client closed the connection or reset it
    }
    // Bytes waiting are the client's next request: it is still there.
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
    if (later_)
        later_->Abandon();
    // The shutdown sends our end of the stream before the close, which could
    // otherwise reset the connection while the client's bytes lie unread.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

} // namespace korvex::http
