#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/rawport/rawport.h"
#include "platform/sockets.h"

namespace korvex::rawport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Name lookups on a thread of their own, one at a time, each waited for
// until a deadline: the system's resolver may hang on a name (a DNS server
// that does not answer), and nothing can interrupt it. Thread-safe.
class Lookups {
public:
    explicit Lookups(LookupFunc lookup) : lookup_(std::move(lookup))
    {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    }

    base::Expected<std::vector<std::string>> Find(const std::string& name,
                                                  std::chrono::steady_clock::time_point deadline)
    {
        auto request = std::make_shared<Request>();
        request->Name = name;
        std::unique_lock lock(mu_);
        waiting_.push_back(request);
        wake_.notify_all();
        if (!wake_.wait_until(lock, deadline, [&] { return request->Result.has_value(); })) {
            std::erase(waiting_, request);
            return base::Fail(std::string("no address for the name within the time"));
        }
        return *request->Result;
    }

private:
    struct Request {
        std::string Name;
        std::optional<base::Expected<std::vector<std::string>>> Result; // guarded by mu_
    };

    void run(std::stop_token stop)
    {
        std::unique_lock lock(mu_);
        while (wake_.wait(lock, stop, [&] { return !waiting_.empty(); })) {
            auto request = waiting_.front();
            waiting_.pop_front();
            lock.unlock();
            auto found = lookup_(request->Name);
            lock.lock();
            request->Result = std::move(found);
            wake_.notify_all();
        }
    }

    const LookupFunc lookup_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Request>> waiting_;
    std::jthread thread_; // declared last: joined first
};

// One connection to the printer on its own context: each step is started asynchronously and
// the context run for at most the step's limit; a step still open then is
// cancelled by closing the socket, and its handler runs before the next.
class PrinterConnection {
public:
    PrinterConnection(const Address& to, const Limits& limits) : to_(to), limits_(limits), socket_(io_) { }

    base::Result Connect(Lookups& lookups)
    {
        boost::system::error_code result = asio::error::timed_out;
        boost::system::error_code literal;
        const auto ip = asio::ip::make_address(to_.Host, literal);
        // A name: the lookup and the connection share the limit.
        const auto deadline = std::chrono::steady_clock::now() + limits_.Connect;
        if (!literal) {
            socket_.async_connect(tcp::endpoint(ip, to_.Port),
                                  [&](const boost::system::error_code& ec) { result = ec; });
        } else {
            auto found = lookups.Find(to_.Host, deadline);
            if (!found)
                return fail(Failure::Unreachable, found.error().Message() + " (" + ms(limits_.Connect) + ")");
            std::vector<tcp::endpoint> endpoints;
            for (const auto& text : *found)
                if (auto address = asio::ip::make_address(text, literal); !literal)
                    endpoints.emplace_back(address, to_.Port);
            if (endpoints.empty())
                return fail(Failure::Unreachable, "the name has no address");
            asio::async_connect(socket_, endpoints,
                                [&](const boost::system::error_code& ec, const tcp::endpoint&) { result = ec; });
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!step(std::max(left, std::chrono::milliseconds(1))))
            return fail(Failure::Unreachable, "no connection within " + ms(limits_.Connect));
        if (result)
            return fail(Failure::Unreachable, result.message());
        socket_.set_option(tcp::no_delay(true), literal);
        return {};
    }

    base::Result Write(std::string_view bytes, std::chrono::milliseconds limit)
    {
        boost::system::error_code result = asio::error::timed_out;
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
        if (!step(limit))
            return fail(Failure::NoAnswer, "the printer took no data for " + ms(limits_.Write));
        if (result)
            return fail(Failure::Closed, result.message());
        return {};
    }

    // A write completes once this machine's own system has buffered the
    // bytes, and a close hands them over without a word of what became of
    // them: a printer that never reads, or resets the connection halfway,
    // would pass for one that printed. So the write side is shut and the
    // job counts as taken only once the printer has acknowledged every
    // byte, before the deadline. A read meanwhile catches a reset;
    // what the printer says is dropped. Where the system does not tell what
    // is unacknowledged, the job counts as taken when written.
    base::Result Acknowledged(std::size_t total, std::chrono::steady_clock::time_point deadline)
    {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        const auto handle = static_cast<std::uintptr_t>(socket_.native_handle());
        if (!platform::UnacknowledgedBytes(handle))
            return {};

        char buf[256];
        bool readEnded = false;
        boost::system::error_code readResult;
        std::function<void()> drain = [&] {
            socket_.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t) {
                if (!ec)
                    return drain();
                readEnded = true;
                readResult = ec;
            });
        };
        drain();
        // Polled: no system sends word when the last acknowledgement comes.
        // Most printers acknowledge within a round trip, so the first looks
        // come soon.
        std::chrono::milliseconds interval(1);
        for (;;) {
            io_.restart();
            if (readEnded)
                std::this_thread::sleep_for(interval);
            else
                io_.run_for(interval);
            auto left = platform::UnacknowledgedBytes(handle);
            if (!left || *left == 0)
                break;
            // The end of the printer's stream is no fault: it may close once
            // it has everything.
            if (readEnded && readResult != asio::error::eof) {
                abort();
                return fail(Failure::Closed, "the printer broke off the connection before it took the whole job (" +
                                                 readResult.message() + ")");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                abort();
                std::size_t taken = total - std::min(total, *left);
                return fail(Failure::NoAnswer, "the printer took " + std::to_string(taken) + " of " +
                                                   std::to_string(total) + " bytes within " + ms(limits_.Write));
            }
            interval = std::min(interval * 2, std::chrono::milliseconds(50));
        }
        socket_.cancel(ignored);
        io_.restart();
        io_.run();
        return {};
    }

    base::Expected<std::string> Read(const AnswerComplete& complete)
    {
        std::string answer;
        char buf[256];
        boost::system::error_code result;
        bool whole = false;
        std::function<void()> more = [&] {
            socket_.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
                answer.append(buf, n);
                result = ec;
                // An answer is small: a printer that keeps talking is not
                // giving one.
                whole = !ec && complete(answer);
                if (!ec && !whole && answer.size() < 4096)
                    more();
            });
        };
        more();
        const bool finished = step(limits_.Read);
        if (whole)
            return answer;
        if (finished && result == asio::error::eof)
            return fail(Failure::Closed, "the printer closed the connection without answering");
        if (!finished)
            return fail(Failure::NoAnswer, "no answer within " + ms(limits_.Read));
        return fail(Failure::Closed, result ? result.message() : "an answer too long");
    }

    void Close()
    {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    // Drops what is still unsent and resets the connection, so that nothing
    // of a failed job lingers in this machine's system.
    void abort()
    {
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        io_.restart();
        io_.run();
    }

    // Runs the started step for at most limit; false when it did not end.
    bool step(std::chrono::milliseconds limit)
    {
        io_.restart();
        io_.run_for(limit);
        if (io_.stopped())
            return true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        io_.restart();
        io_.run();
        return false;
    }

    tl::unexpected<base::Error> fail(Failure kind, const std::string& why)
    {
        return base::Fail(base::Error(to_.Text() + ": " + why, kind));
    }

    static std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

    const Address& to_;
    const Limits& limits_;
    asio::io_context io_{1};
    tcp::socket socket_;
};

class TcpRawPort final : public RawPort {
public:
    TcpRawPort(Limits limits, LookupFunc lookup) : limits_(limits), lookups_(std::move(lookup)) { }

    base::Result Send(const Address& to, std::string_view bytes) override
    {
        PrinterConnection x(to, limits_);
        if (auto r = x.Connect(lookups_); !r)
            return r;
        // The job's limit holds for its bytes and their acknowledgement.
        const auto deadline = std::chrono::steady_clock::now() + limits_.Write;
        auto r = x.Write(bytes, limits_.Write);
        if (r)
            r = x.Acknowledged(bytes.size(), deadline);
        x.Close();
        return r;
    }

    base::Expected<std::string> Ask(const Address& to, std::string_view query, const AnswerComplete& complete) override
    {
        PrinterConnection x(to, limits_);
        if (auto r = x.Connect(lookups_); !r)
            return base::Fail(r.error());
        if (auto r = x.Write(query, limits_.Write); !r)
            return base::Fail(r.error());
        auto answer = x.Read(complete);
        x.Close();
        return answer;
    }

private:
    const Limits limits_;
    Lookups lookups_;
};

} // namespace

base::Expected<std::vector<std::string>> LookUp(const std::string& name)
{
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // Synchronous: the system's resolver runs on the caller's thread.
    auto found = resolver.resolve(name, "", ec);
    if (ec)
        return base::Fail(ec.message());
    std::vector<std::string> addresses;
    for (const auto& entry : found)
        addresses.push_back(entry.endpoint().address().to_string());
    return addresses;
}

std::unique_ptr<RawPort> NewTcpRawPort(Limits limits, LookupFunc lookup)
{
    return std::make_unique<TcpRawPort>(limits, std::move(lookup));
}

} // namespace korvex::rawport
