#include "core/http/http_server.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/session.h"
#include "platform/memory.h"
#include "platform/sockets.h"

namespace korvex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The socket calls fail with the system's own codes, kept by value in std's
// system category. Boost's own conversion to std::error_code ended the
// mingw build's server tests under Wine with an illegal instruction.
std::error_code systemCode(const error_code& ec) { return {ec.value(), std::system_category()}; }

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Requests held together past this size are a burst of large ones (print
// jobs): when the last of them has gone, the allocator's free memory goes
// back to the system. Below it, a trim would cost more than it gives.
constexpr std::size_t kBurstBytes = 4 * 1024 * 1024;

// The coarse clock of the deadlines: milliseconds on the steady clock.
std::int64_t steadyMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often the deadlines are looked at: often enough for the shortest of
// them to be kept to within a quarter of itself, and at least once a second.
std::chrono::milliseconds sweepPeriod(const Limits& limits)
{
    auto shortest = std::min({limits.HeadTime, limits.BodyIdleTime, limits.BodyTime, limits.SendTime,
                              limits.KeepAliveIdleTime, limits.LingerTime});
    return std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

bool isTemporaryAcceptError(const error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::try_again || ec == asio::error::interrupted ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

HttpServer::HttpServer(const Limits& limits)
    : limits_(limits),
      budget_(limits_.BufferedBytes, kBurstBytes, [this] { trimDue_.store(true, std::memory_order_relaxed); }),
      acceptStrand_(asio::make_strand(ioc_)),
      acceptor_(acceptStrand_),
      acceptBackoff_(acceptStrand_),
      sweepTimer_(acceptStrand_)
{
    now_ = steadyMillis();
}

HttpServer::~HttpServer()
{
    (void)Close();
    pool_.Join(); // the context runs out of work once every session has ended
}

base::Expected<std::unique_ptr<HttpServer>> HttpServer::Listen(std::int32_t port, const Limits& limits)
{
    if (port < 0 || port > 65535)
        return base::Fail("listen tcp: address " + std::to_string(port) + ": invalid port");
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto fail = [&](std::string_view step, const error_code& ec) {
        return base::Fail(
            base::Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message(), systemCode(ec)));
    };

    std::unique_ptr<HttpServer> s(new HttpServer(limits));
    platform::RaiseOpenFileLimit();
    platform::ReturnLargeBlocksWhenFreed();
    platform::ShareAllocatorArenas();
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
            return base::Error(std::string(kErrServerClosed), base::Errc::ServerClosed);
        handler_ = std::move(handler);
        admit_ = std::move(admit);
        serving_ = true;
    }
    asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
    asio::co_spawn(acceptStrand_, sweepLoop(), asio::detached);
    pool_.Start();

    std::unique_lock lock(mu_);
    acceptDone_.wait(lock, [this] { return !accepting_; });
    if (acceptFailure_)
        return *acceptFailure_;
    return base::Error(std::string(kErrServerClosed), base::Errc::ServerClosed);
}

base::Result HttpServer::Close()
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
            return base::Fail(base::Error(ec.message(), systemCode(ec)));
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
            closeError_ = base::Error(ec.message(), systemCode(ec));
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
        SessionSocket socket(ioc_.get_executor());
        auto [ec] = co_await acceptor_.async_accept(socket, kTuple);
        if (ec) {
            if (!acceptor_.is_open())
                break; // closed by Close
            if (isTemporaryAcceptError(ec)) {
                // Out of descriptors or memory, or a client that left before
                // we took it: wait a little and try again, as long as it lasts.
                backoff = std::min<std::chrono::milliseconds>(
                    backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2, std::chrono::seconds(1));
                acceptBackoff_.expires_after(backoff);
                co_await acceptBackoff_.async_wait(kTuple);
                continue;
            }
            failure =
                base::Error("accept tcp 127.0.0.1:" + std::to_string(port_) + ": " + ec.message(), systemCode(ec));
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
        auto executor = socket.get_executor();
        auto session = std::make_shared<Session>(std::move(socket), *this);
        if (!addSession(session.get()))
            continue; // past the connection limit: closed with the session, unread
        asio::co_spawn(executor, Session::Run(std::move(session)), asio::detached);
    }
    std::lock_guard lock(mu_);
    accepting_ = false;
    acceptFailure_ = std::move(failure);
    acceptDone_.notify_all();
}

asio::awaitable<void> HttpServer::sweepLoop()
{
    const auto period = sweepPeriod(limits_);
    for (;;) {
        sweepTimer_.expires_after(period);
        auto [ec] = co_await sweepTimer_.async_wait(kTuple);
        if (ec || !acceptor_.is_open())
            break; // closed by Close
        std::int64_t now = steadyMillis();
        now_.store(now, std::memory_order_relaxed);
        {
            std::lock_guard lock(sessionsMu_);
            for (Session* s : sessions_)
                if (s->Expired(now))
                    s->Cut();
        }
        // A sweep after the burst's last share went back: its holder has
        // freed the buffer by now, on whichever thread it ran.
        if (budget_.Held() == 0 && trimDue_.exchange(false, std::memory_order_relaxed))
            platform::ReleaseFreeMemory();
    }
}

bool HttpServer::addSession(Session* s)
{
    std::lock_guard lock(sessionsMu_);
    if (sessions_.size() >= limits_.Connections)
        return false;
    sessions_.insert(s);
    liveSessions_.store(sessions_.size(), std::memory_order_relaxed);
    return true;
}

void HttpServer::removeSession(Session* s)
{
    std::lock_guard lock(sessionsMu_);
    sessions_.erase(s);
    liveSessions_.store(sessions_.size(), std::memory_order_relaxed);
}

void HttpServer::cutSessions()
{
    std::lock_guard lock(sessionsMu_);
    for (Session* s : sessions_)
        s->Cut();
}

} // namespace korvex::http
