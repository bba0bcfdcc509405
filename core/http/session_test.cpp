// A session over a real socket on 127.0.0.1: a reply larger than the socket
// takes at once reaches a slow client whole and in order, and the next reply
// on the same connection carries nothing of it.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/http_server.h"
#include "core/http/testing/blocking_client.h"

namespace korvex::http {
namespace {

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

    testing::Client client(server.Port(), 16 * 1024);
    ASSERT_TRUE(client.connected);

    client.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(200ms); // the server's write fills the buffers and waits
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::HeaderOf(*reply, "X-First"), "1");
    EXPECT_EQ(testing::HeaderOf(*reply, "Content-Length"), std::to_string(big.size()));
    std::string body = testing::BodyOf(*reply);
    EXPECT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big) << "the body arrived changed";

    client.Send("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
    EXPECT_EQ(testing::HeaderOf(*reply, "X-First"), "");
    EXPECT_EQ(testing::BodyOf(*reply), "small");

    client.socket.close();
    ASSERT_TRUE(server.Close().has_value());
}

// A handler that waits (as a capture waits for a finger) learns through the
// request's context that its client closed the connection; a client that
// sends its next request meanwhile is still there, and its handler is left
// to finish.
TEST(Session, AClientThatGoesAwayCancelsTheRunningRequest)
{
    auto listened = HttpServer::Listen(0);
    ASSERT_TRUE(listened.has_value());
    HttpServer& server = **listened;
    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    std::atomic<int> cancelled{0};
    std::jthread serving([&] {
        (void)server.Serve(
            [&](Reply& reply, const Request& request) {
                if (request.Message.target() == "/wait") {
                    request.Watch->WatchClient(request.Context);
                    waiting.fetch_add(1);
                    const auto deadline = std::chrono::steady_clock::now() + 30s;
                    while (!request.Context.Done() && !release.load() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(5ms);
                    if (request.Context.Done())
                        cancelled.fetch_add(1);
                }
                reply.body() = "done";
            },
            [](Reply&, const HeadView&) { return true; });
    });
    auto waitFor = [](const std::atomic<int>& counter, int value) {
        for (int i = 0; i < 6000 && counter.load() < value; ++i)
            std::this_thread::sleep_for(5ms);
        return counter.load() >= value;
    };

    {
        testing::Client gone(server.Port(), 16 * 1024);
        ASSERT_TRUE(gone.connected);
        gone.Send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(waitFor(waiting, 1));
        gone.socket.close();
        EXPECT_TRUE(waitFor(cancelled, 1)) << "the handler never saw its client go";
    }

    testing::Client staying(server.Port(), 16 * 1024);
    ASSERT_TRUE(staying.connected);
    staying.Send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(waitFor(waiting, 2));
    std::this_thread::sleep_for(200ms); // time for a wrong cancellation to happen
    release.store(true);
    for (int i = 0; i < 2; ++i) {
        auto reply = staying.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(testing::BodyOf(*reply), "done");
    }
    EXPECT_EQ(cancelled.load(), 1) << "a client still there was taken for gone";

    staying.socket.close();
    ASSERT_TRUE(server.Close().has_value());
}

} // namespace
} // namespace korvex::http
