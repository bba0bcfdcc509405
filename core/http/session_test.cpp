// A session over a real socket on 127.0.0.1: a reply larger than the socket
// takes at once reaches a slow client whole and in order, and the next reply
// on the same connection carries nothing of it.

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/http/http_server.h"

namespace korvex::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bytes that show a piece sent twice, left out or out of order.
std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + i % 251 % 26 + i / 4096 % 7);
    return s;
}

TEST(Session, ALargeReplyReachesASlowClientWholeAndTheNextStartsClean)
{
    // More than loopback's socket buffers hold at once, so that the write
    // stops part-way and the rest waits for the client.
    const std::string big = pattern(8 * 1024 * 1024 + 3);
    auto listened = HttpServer::Listen(0);
    ASSERT_TRUE(listened.has_value());
    HttpServer& server = **listened;
    std::jthread serving([&] {
        (void)server.Serve(
            [&](Reply& reply, const Request& request) {
                if (request.Message.target() == "/big") {
                    reply.set("X-First", "1");
                    reply.body() = big;
                } else {
                    reply.body() = "small";
                }
            },
            [](Reply&, const HeadView&) { return true; });
    });

    asio::io_context ioc;
    tcp::socket client(ioc);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    boost::system::error_code ec;
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
        client.connect({asio::ip::address_v4::loopback(), server.Port()}, ec);
        if (!ec)
            break;
    }
    ASSERT_FALSE(ec) << ec.message();

    // Reads one reply: its head, then as many body bytes as it announces.
    std::string in;
    auto readReply = [&](std::string& head, std::string& body) {
        std::size_t end = asio::read_until(client, asio::dynamic_buffer(in), "\r\n\r\n", ec);
        ASSERT_FALSE(ec) << ec.message();
        head = in.substr(0, end);
        in.erase(0, end);
        auto at = head.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << head;
        std::size_t length = std::stoul(head.substr(at + 16));
        if (in.size() < length)
            asio::read(client, asio::dynamic_buffer(in), asio::transfer_exactly(length - in.size()), ec);
        ASSERT_FALSE(ec) << ec.message();
        body = in.substr(0, length);
        in.erase(0, length);
    };

    asio::write(client, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::this_thread::sleep_for(200ms); // the server's write fills the buffers and waits
    std::string head, body;
    readReply(head, body);
    EXPECT_NE(head.find("X-First: 1\r\n"), std::string::npos);
    EXPECT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big) << "the body arrived changed";

    asio::write(client, asio::buffer(std::string("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    readReply(head, body);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("X-First"), std::string::npos) << head;
    EXPECT_EQ(body, "small");

    client.close();
    ASSERT_TRUE(server.Close().has_value());
}

} // namespace
} // namespace korvex::http
