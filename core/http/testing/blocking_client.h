#pragma once

// A blocking client on 127.0.0.1 with a time limit on every read, for the
// tests that go over real sockets.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace korvex::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto kTimeout = 5s;

// A blocking client with a time limit on every read.
class Client {
public:
    // receiveBuffer: the most the client's socket holds before it reads, for
    // a slow client that makes the server wait to send the rest.
    explicit Client(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt)
    {
        error_code ec;
        socket.open(tcp::v4(), ec);
        if (!ec && receiveBuffer)
            socket.set_option(asio::socket_base::receive_buffer_size(*receiveBuffer), ec);
        if (!ec)
            socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        connected = !ec;
    }

    void Send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

    // Sends unit over and over, up to limit bytes, until the server answers
    // or stops taking them.
    void Flood(std::string_view unit, std::size_t limit)
    {
        std::string block;
        while (block.size() < 64 * 1024)
            block.append(unit);
        for (std::size_t sent = 0; sent < limit; sent += block.size()) {
            error_code ec;
            asio::write(socket, asio::buffer(block), ec);
            if (ec || socket.available(ec) > 0)
                return;
        }
    }

    // Reads what is there; false at the end of the stream or after the time
    // limit.
    bool ReadMore()
    {
        std::array<char, 16384> buf;
        std::optional<error_code> result;
        std::size_t n = 0;
        socket.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t k) {
            result = ec;
            n = k;
        });
        ioc.restart();
        ioc.run_for(timeout);
        if (!result) {
            timedOut = true;
            socket.cancel();
            ioc.restart();
            ioc.run();
            return false;
        }
        if (*result) {
            closed = true;
            return false;
        }
        data.append(buf.data(), n);
        return true;
    }

    // One whole reply off the front of what was read: its header and its
    // Content-Length worth of body (none for a HEAD request).
    std::optional<std::string> ReadReply(bool head = false)
    {
        for (;;) {
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                // Read from the head alone: copying all that follows on every
                // read would make a large body's read quadratic.
                std::string fields = data.substr(0, end);
                auto cl = fields.find("\r\nContent-Length: ");
                if (cl != std::string::npos && !head)
                    length = std::stoul(fields.substr(cl + 18));
                if (data.size() >= end + 4 + length) {
                    std::string reply = data.substr(0, end + 4 + length);
                    data.erase(0, reply.size());
                    return reply;
                }
            }
            if (!ReadMore())
                return std::nullopt;
        }
    }

    // True when the server ends the stream within the time limit.
    bool WaitClosed()
    {
        while (ReadMore()) {
        }
        return closed;
    }

    asio::io_context ioc;
    tcp::socket socket{ioc};
    std::chrono::milliseconds timeout = kTimeout; // for each read
    bool connected = false;
    bool closed = false;
    bool timedOut = false;
    std::string data;
};

inline std::string HeaderOf(const std::string& reply, const std::string& name)
{
    auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > reply.find("\r\n\r\n"))
        return {};
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

inline std::string BodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

inline std::uint16_t FreePort()
{
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

} // namespace korvex::http::testing
