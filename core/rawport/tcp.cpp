#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/rawport/rawport.h"

namespace korvex::rawport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One exchange on its own context: each step is started asynchronously and
// the context run for at most the step's limit; a step still open then is
// cancelled by closing the socket, and its handler runs before the next.
class Exchange {
public:
    Exchange(const Address& to, const Limits& limits) : to_(to), limits_(limits), socket_(io_) { }

    base::Result Connect()
    {
        boost::system::error_code result = asio::error::timed_out;
        boost::system::error_code literal;
        const auto ip = asio::ip::make_address(to_.Host, literal);
        if (!literal) {
            socket_.async_connect(tcp::endpoint(ip, to_.Port),
                                  [&](const boost::system::error_code& ec) { result = ec; });
        } else {
            // A name: the lookup and the connection share the limit.
            resolver_.async_resolve(
                to_.Host, std::to_string(to_.Port), [&](const boost::system::error_code& ec, const auto& found) {
                    result = ec;
                    if (!ec)
                        asio::async_connect(socket_, found,
                                            [&](const boost::system::error_code& cec, const auto&) { result = cec; });
                });
        }
        if (!step(limits_.Connect))
            return fail(Failure::Unreachable, "no connection within " + ms(limits_.Connect));
        if (result)
            return fail(Failure::Unreachable, result.message());
        socket_.set_option(tcp::no_delay(true), literal);
        return {};
    }

    base::Result Write(std::string_view bytes)
    {
        boost::system::error_code result = asio::error::timed_out;
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
        if (!step(limits_.Write))
            return fail(Failure::NoAnswer, "the printer took no data for " + ms(limits_.Write));
        if (result)
            return fail(Failure::Closed, result.message());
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
    // Runs the started step for at most limit; false when it did not end.
    bool step(std::chrono::milliseconds limit)
    {
        io_.restart();
        io_.run_for(limit);
        if (io_.stopped())
            return true;
        // A lookup still running ends when the system's resolver gives up.
        resolver_.cancel();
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
    tcp::resolver resolver_{io_};
    tcp::socket socket_;
};

class TcpRawPort final : public RawPort {
public:
    explicit TcpRawPort(Limits limits) : limits_(limits) { }

    base::Result Send(const Address& to, std::string_view bytes) override
    {
        Exchange x(to, limits_);
        if (auto r = x.Connect(); !r)
            return r;
        auto r = x.Write(bytes);
        x.Close();
        return r;
    }

    base::Expected<std::string> Ask(const Address& to, std::string_view query, const AnswerComplete& complete) override
    {
        Exchange x(to, limits_);
        if (auto r = x.Connect(); !r)
            return base::Fail(r.error());
        if (auto r = x.Write(query); !r)
            return base::Fail(r.error());
        auto answer = x.Read(complete);
        x.Close();
        return answer;
    }

private:
    const Limits limits_;
};

} // namespace

std::unique_ptr<RawPort> NewTcpRawPort(Limits limits) { return std::make_unique<TcpRawPort>(limits); }

} // namespace korvex::rawport
