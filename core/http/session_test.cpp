// A session over a real socket on 127.0.0.1: a reply larger than the socket
// takes at once reaches a slow client whole and in order, and the next reply
// on the same connection carries nothing of it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/http/http_server.h"
#include "core/http/responder.h"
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

// The handlers of the deferred-reply tests: "/later" leaves its answer to the
// test (and watches its client), anything else answers at once.
struct LaterAnswers {
    std::mutex mu;
    std::vector<Responder> responders;
    std::vector<base::Context> contexts;

    HandlerFunc Handler()
    {
        return [this](Reply& reply, const Request& request) {
            if (request.Message.target() != "/later") {
                reply.body() = "now";
                return;
            }
            reply.set("X-Before", "1");
            request.Watch->WatchClient(request.Context);
            Responder responder = request.Later->Defer();
            std::lock_guard lock(mu);
            responders.push_back(std::move(responder));
            contexts.push_back(request.Context);
        };
    }
    // Waits until n answers are pending.
    bool Pending(std::size_t n)
    {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(mu);
                if (responders.size() >= n)
                    return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST(Session, DeferredRepliesComeFromAnotherThreadWhileOtherRequestsAreServed)
{
    auto listened = HttpServer::Listen(0);
    ASSERT_TRUE(listened.has_value());
    HttpServer& server = **listened;
    LaterAnswers later;
    std::jthread serving([&] { (void)server.Serve(later.Handler(), [](Reply&, const HeadView&) { return true; }); });

    // More waiting requests than the I/O threads a blocking wait would take.
    constexpr std::size_t kWaiting = 40;
    std::vector<std::unique_ptr<testing::Client>> clients;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<testing::Client>(server.Port(), 16 * 1024));
        ASSERT_TRUE(clients.back()->connected);
        clients.back()->Send("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(later.Pending(kWaiting));

    // Served meanwhile, while every one of them waits.
    testing::Client other(server.Port(), 16 * 1024);
    other.Send("GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto now = other.ReadReply();
    ASSERT_TRUE(now);
    EXPECT_EQ(testing::BodyOf(*now), "now");

    // Answered from a thread of the test's own; the last one's responder is
    // dropped unanswered.
    std::jthread answering([&] {
        std::lock_guard lock(later.mu);
        for (std::size_t i = 0; i + 1 < kWaiting; ++i)
            later.responders[i].Complete([i](Reply& reply) { reply.body() = "later " + std::to_string(i); });
        later.responders.back() = {};
    });
    answering.join();
    for (std::size_t i = 0; i < kWaiting; ++i) {
        SCOPED_TRACE(i);
        auto reply = clients[i]->ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(testing::HeaderOf(*reply, "X-Before"), "1");
        if (i + 1 < kWaiting) {
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
            EXPECT_EQ(testing::BodyOf(*reply), "later " + std::to_string(i));
        } else {
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 500 ")) << *reply;
        }
        // The connection goes on, and the client is no longer watched for.
        clients[i]->Send("GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        reply = clients[i]->ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(testing::BodyOf(*reply), "now");
    }
    {
        std::lock_guard lock(later.mu);
        for (const auto& ctx : later.contexts)
            EXPECT_TRUE(ctx.Done()); // each request's context ended with its reply
    }

    for (auto& client : clients)
        client->socket.close();
    other.socket.close();
    ASSERT_TRUE(server.Close().has_value());
}

// An answer that comes after its client went, or after the server cut the
// connection and closed, finds nothing to write to and does nothing; the
// client's going is seen while its answer is awaited.
TEST(Session, ALaterAnswerAfterItsClientOrItsServerWentDoesNothing)
{
    auto listened = HttpServer::Listen(0);
    ASSERT_TRUE(listened.has_value());
    LaterAnswers later;
    {
        HttpServer& server = **listened;
        std::jthread serving(
            [&] { (void)server.Serve(later.Handler(), [](Reply&, const HeadView&) { return true; }); });

        {
            testing::Client gone(server.Port(), 16 * 1024);
            ASSERT_TRUE(gone.connected);
            gone.Send("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ASSERT_TRUE(later.Pending(1));
        }
        base::Context first;
        {
            std::lock_guard lock(later.mu);
            first = later.contexts[0];
        }
        for (int i = 0; i < 2000 && !first.Done(); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(first.Done()) << "the waiting request never saw its client go";
        later.responders[0].Complete([](Reply& reply) { reply.body() = "too late"; });

        testing::Client next(server.Port(), 16 * 1024);
        ASSERT_TRUE(next.connected);
        next.Send("GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto reply = next.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(testing::BodyOf(*reply), "now");
        ASSERT_TRUE(later.Pending(2));
        // Closing cuts the waiting connection at once.
        ASSERT_TRUE(server.Close().has_value());
        EXPECT_FALSE(next.ReadReply());
    }
    listened->reset();
    later.responders[1].Complete([](Reply& reply) { reply.body() = "after the server"; });
    later.responders.clear();
}

} // namespace
} // namespace korvex::http
