// The server over real sockets on 127.0.0.1: life cycle, connection
// handling and the exact bytes of a reply.

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/api/server.h"
#include "core/api/testing/running_server.h"
#include "platform/build_info.h"

namespace korvex::api {
namespace {

using namespace testing;

// Drives the server from outside: Running keeps Start going while the test continues, and Client
// sends raw request bytes and gets replies back as text. WaitListening has to come before the
// first Client, because with port 0 the number is known only once the listener is up. ReadReply
// takes one reply at a time, so several can be checked in order on one connection, and what is
// left in the client's data shows whether anything followed. Test devices that block or change on
// command put a handler into a known state without sleeping.
TEST(ServerTest, LifeCycle)
{
    // The port is fixed, not 0, so that both rounds use the same number and the test can try to
    // connect to it after Stop.
    std::uint16_t port = FreePort();
    auto server = NewServer(port);
    EXPECT_TRUE(server->Stop()) << "Stop before Start";
    // Port reads 0 because no HttpServer exists until a Start has listened.
    EXPECT_EQ(server->Port(), 0);

    // The second round starts the same Server again: Start puts a new HttpServer in place of the
    // closed one. Until that happens Port still gives the old one's number, so the port alone does
    // not prove that the new listener is up.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Running running(server);
        ASSERT_EQ(running.WaitListening(port), port);
        EXPECT_TRUE(Serves(port));
        // A connection that never sends a request; Stop has to cut it too, not just those with a
        // request under way.
        Client idle(port);
        ASSERT_TRUE(idle.connected);

        EXPECT_TRUE(server->Stop());
        EXPECT_EQ(running.WaitEnded(), std::string(kErrServerClosed));
        EXPECT_TRUE(idle.WaitClosed());
        // The listener must be gone by the time Stop has returned, so a new connection fails at
        // once.
        EXPECT_FALSE(Client(port).connected);
        // Stop leaves the closed HttpServer in place, so a second Stop closes it again and must
        // succeed, and Port can still answer.
        EXPECT_TRUE(server->Stop()) << "Stop twice";
        EXPECT_EQ(server->Port(), port) << "fields stay after Stop";
    }
}

TEST(ServerTest, ListenFailuresLeaveTheServerAlone)
{
    asio::io_context ioc;
    // Binds and listens on a port the system picks, and holds it until the test ends, so the
    // server's own bind to it has to fail.
    tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), 0});
    std::uint16_t port = taken.local_endpoint().port();

    auto server = NewServer(port);
    base::Error err = server->Start();
    EXPECT_TRUE(err.Message().starts_with("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "))
        << err.Message();
    EXPECT_TRUE(err.Code());
    // Start stores the HttpServer only after Listen succeeded. After a failure there is none, so
    // Port stays 0 and Stop has nothing to close.
    EXPECT_EQ(server->Port(), 0);
    EXPECT_TRUE(server->Stop());

    // Each value is outside 0 to 65535 but would turn into a usable port if cut to 16 bits: -1
    // into 65535, 65536 into 0 (any free port), 78765 into 13229. The range must therefore be
    // checked before the number is narrowed.
    for (int bad : {-1, 65536, 70000 + 8765}) {
        auto s = NewServer(bad);
        EXPECT_EQ(s->Start().Message(), "listen tcp: address " + std::to_string(bad) + ": invalid port");
        EXPECT_EQ(s->Port(), 0);
    }
}

TEST(ServerTest, SecondStartWhileServingFailsAtListen)
{
    std::uint16_t port = FreePort();
    auto server = NewServer(port);
    Running running(server);
    ASSERT_EQ(running.WaitListening(port), port);
    // Connected before the failing Start and used after it, to show that open connections survive
    // as well as the listener.
    Client kept(port);

    // This runs on the test's own thread and returns only because listening fails; a Start that
    // succeeded would block here. It fails before the swap of httpServer_, so the first server
    // stays the one that Port and Stop refer to.
    base::Error err = server->Start();
    EXPECT_NE(err.Message().find(": bind: "), std::string::npos) << err.Message();
    EXPECT_EQ(server->Port(), port);
    EXPECT_TRUE(Serves(port));
    kept.Send(Get("/health"));
    EXPECT_TRUE(kept.ReadReply());
    // A wait of zero that times out means the first Start has not returned.
    EXPECT_EQ(running.result.wait_for(0s), std::future_status::timeout);
}

TEST(ServerTest, StopCutsConnectionWhoseHandlerIsRunning)
{
    auto device = std::make_shared<BlockingDevice>();
    auto server = NewServer(0, device);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client busy(port);
    busy.Send(Get("/health"));
    // Stop must not come before the handler is inside the device, or the test would cut a
    // connection that has no handler running.
    ASSERT_TRUE(device->WaitEntered());

    // The device is released only at the end, so a Stop that waited for running handlers would
    // hang here.
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(busy.WaitClosed());
    // Tells a connection closed by the server from a client that gave up waiting.
    EXPECT_FALSE(busy.timedOut);
    EXPECT_TRUE(device->Blocked()) << "cut while the handler still runs";
    // Cutting the connection also ends the context the device was given, which is how a device
    // call can learn that nobody waits for its answer.
    EXPECT_TRUE(device->ContextDone());
    EXPECT_EQ(running.WaitEnded(), std::string(kErrServerClosed));
    EXPECT_EQ(busy.data, "");
    // Must come before the server goes away: its end waits for handlers still running, and this
    // one would never finish.
    device->Release();
}

TEST(ServerTest, BlockedHandlersHoldUpOnlyTheirOwnRequests)
{
    auto device = std::make_shared<BlockingDevice>();
    auto server = NewServer(0, device);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<Client>> blocked;
    for (int i = 0; i < 3; ++i) {
        blocked.push_back(std::make_unique<Client>(port));
        blocked.back()->Send(Get("/health"));
    }
    // All three have to be inside the device together. With handlers run one after another the
    // second would never enter, as the first waits for Release.
    ASSERT_TRUE(device->WaitEntered(3)) << "every blocked request has a thread of its own";

    Client other(port);
    // This path has no route, so its reply does not depend on the blocked device; it arrives only
    // if reading and routing go on meanwhile.
    other.Send(Get("/elsewhere"));
    auto reply = other.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 404 Not Found\r\n")) << *reply;

    device->Release();
    for (auto& c : blocked) {
        auto r = c->ReadReply();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
    }
    EXPECT_TRUE(Serves(port));
}

TEST(ServerTest, HealthShowsEveryChangeOfStateAtOnce)
{
    auto device = std::make_shared<SettableDevice>();
    Running running(NewServer(0, device));
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client c(port);
    // The repeated "offline" is a step without a change, and "error" changes the state while
    // connected stays false. All requests use one connection, so an answer remembered from an
    // earlier request would show up.
    const std::pair<bool, std::string> states[] = {
        {true, "ready"}, {false, "offline"}, {false, "offline"}, {false, "error"}, {true, "ready"}};
    for (const auto& [connected, state] : states) {
        SCOPED_TRACE(state);
        device->Set(connected, state);
        c.Send(Get("/health"));
        auto reply = c.ReadReply();
        ASSERT_TRUE(reply);
        // The closing brackets are part of the text searched for, so the state must be the last
        // field of the last device, as in "connected":true,"state":"ready"}]}.
        EXPECT_NE(BodyOf(*reply).find(std::string(R"("connected":)") + (connected ? "true" : "false") +
                                      R"(,"state":")" + state + R"("}]})"),
                  std::string::npos)
            << *reply;
    }
}

// Checks the shape only: two-digit numbers, English names, GMT. A day of 99 would pass. Used with
// regex_match, so the whole field must fit.
const std::regex kDate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

TEST(ServerTest, KeepAlivePipeliningAndHead)
{
    auto server = NewServer();
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client c(port);
    // Six requests in one write; the replies must come back in the same order. The POST's three
    // body bytes have to be consumed although the endpoint has no use for them, or "abc" would be
    // read as the start of the next request.
    c.Send(Get("/health") + "HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n" + Get("/nowhere") +
           "POST /api/devices HTTP/1.1\r\nHost: [::1]:1\r\nContent-Length: 3\r\n\r\nabc" + Get("//health?x") +
           "HEAD //health?x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto get = c.ReadReply();
    // The argument says that this answers a HEAD: Content-Length is given but no body follows, so
    // waiting for one would swallow the next reply.
    auto head = c.ReadReply(true);
    auto missing = c.ReadReply();
    auto post = c.ReadReply();
    auto moved = c.ReadReply();
    auto headMoved = c.ReadReply(true);
    ASSERT_TRUE(get && head && missing && post && moved && headMoved);

    EXPECT_TRUE(get->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(BodyOf(*get).starts_with(R"({"status":"ok")"));
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(HeaderOf(*head, "Content-Length"), HeaderOf(*get, "Content-Length"));
    EXPECT_EQ(BodyOf(*head), "");
    EXPECT_TRUE(missing->starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(BodyOf(*missing), "404 page not found\n");
    EXPECT_TRUE(post->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(moved->starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
    EXPECT_EQ(HeaderOf(*moved, "Location"), "/health?x");
    // HEAD on a redirect carries GET's header fields, its length among them.
    EXPECT_TRUE(headMoved->starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
    for (const char* name : {"Location", "Content-Type", "Content-Length"})
        EXPECT_EQ(HeaderOf(*headMoved, name), HeaderOf(*moved, name)) << name;
    // Without this the comparison above could pass with both lengths at zero.
    EXPECT_NE(HeaderOf(*moved, "Content-Length"), "0");
    EXPECT_EQ(BodyOf(*headMoved), "");
    for (const auto& reply : {*get, *head, *missing, *post, *moved, *headMoved}) {
        EXPECT_TRUE(std::regex_match(HeaderOf(reply, "Date"), kDate)) << reply;
        // HTTP/1.1 keeps connections open by default, so no Connection field is expected.
        EXPECT_EQ(HeaderOf(reply, "Connection"), "");
    }
    EXPECT_EQ(c.data, "") << "nothing after the sixth reply";

    c.Send(Get("/health"));
    EXPECT_TRUE(c.ReadReply()) << "the connection stays open";
}

TEST(ServerTest, Http10)
{
    auto server = NewServer();
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client once(port);
    // HTTP/1.0 needs no Host field, while a 1.1 request without one is refused with 400.
    once.Send("GET /health HTTP/1.0\r\n\r\n");
    auto reply = once.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(once.WaitClosed());

    Client kept(port);
    // The second round is what proves the connection was kept; the reply's header alone would only
    // promise it.
    for (int i = 0; i < 2; ++i) {
        kept.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        reply = kept.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(HeaderOf(*reply, "Connection"), "keep-alive");
    }

    // Transfer-Encoding in HTTP/1.0 is faulty framing: the reply ends the
    // connection, keep-alive or not, and what follows is never served.
    Client chunked(port);
    chunked.Send("POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "1\r\nx\r\n0\r\n\r\nGET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    reply = chunked.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ(HeaderOf(*reply, "Connection"), "");
    EXPECT_TRUE(chunked.WaitClosed());
    EXPECT_EQ(chunked.data, "");
}

TEST(ServerTest, ExpectContinue)
{
    auto server = NewServer();
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client c(port);
    c.Send("POST /health HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The body is held back until this interim reply arrives. A server that waited for the body
    // first would leave both sides waiting.
    EXPECT_EQ(c.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ServerTest, BadRequestsCloseOnlyTheirConnection)
{
    auto server = NewServer();
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    // Both body cases are one byte over 1 MiB: 1048577 is 1048576 + 1, and the chunk size 100001
    // is hexadecimal for the same number. The first is refused on its declared length, with no
    // body sent; the second declares no total, so its size shows only in the chunks.
    struct Case {
        const char* name;
        std::string request;
        std::string code;
        std::string message;
    } cases[] = {
        {"HeaderTooLarge", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "431", "431 Request Header Fields Too Large"},
        {"BodyTooLarge", "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n", "413",
         "413 Request Entity Too Large"},
        {"ChunkedBodyTooLarge",
         "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
             std::string(0x100001, 'x') + "\r\n0\r\n\r\n",
         "413", "413 Request Entity Too Large"},
        {"Malformed", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n", "400", "400 Bad Request"},
        {"NoHost", "GET /health HTTP/1.1\r\n\r\n", "400", "400 Bad Request: missing required Host header"},
        {"TwoHosts", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", "400",
         "400 Bad Request: too many Host headers"},
        {"Version", "GET /health HTTP/2.0\r\nHost: localhost\r\n\r\n", "400", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened before the bad request and used after it, so it shows that the refusal closes one
        // connection and leaves its neighbour working.
        Client other(port);
        ASSERT_TRUE(other.connected);
        Client bad(port);
        bad.Send(c.request);
        auto reply = bad.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + c.code + " ")) << *reply;
        EXPECT_EQ(HeaderOf(*reply, "Connection"), "close");
        EXPECT_EQ(BodyOf(*reply), c.message + "\n");
        EXPECT_TRUE(bad.WaitClosed());

        other.Send(Get("/health"));
        reply = other.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
    }
}

TEST(ServerTest, GlobalOptionsIsAnsweredBeforeTheGate)
{
    auto server = NewServer();
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client c(port);
    // Neither the foreign Host nor the foreign Origin leads to a refusal here, whereas a POST to
    // "*" with this origin gets 403 from the gate.
    const std::string request = "OPTIONS * HTTP/1.1\r\nHost: evil.example\r\nOrigin: https://evil.example\r\n";
    c.Send(request + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    std::string date = HeaderOf(*reply, "Date");
    // Comparing the whole reply also shows that no cross-origin fields were added. The date cannot
    // be foretold, so it is taken from the reply itself.
    EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nContent-Length: 0\r\n\r\n");

    // A larger body is still answered, but the connection goes.
    c.Send(request + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'x'));
    reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, HealthReplyBytes)
{
    Config config = TestConfig();
    base::Time now = base::Time::Now();
    // The start is moved back on the wall clock and the monotonic clock alike, so the uptime is 42
    // whichever is used. It counts whole seconds, so the request has to be served within about a
    // second of reading now.
    config.StartTime = {now.Wall - 42s, *now.Mono - 42s};
    Running running(Server::New(config));
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client c(port);
    c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    std::string body =
        R"({"status":"ok","version":"9.8.7","edition":"legacy","os":")" + std::string(platform::TargetOS()) +
        R"(","arch":")" + std::string(platform::TargetArch()) +
        R"(","uptime_sec":42,"devices":[{"name":"fake-device","type":"test/simulator","connected":true,"state":"ready"}]})" +
        "\n";
    std::string date = HeaderOf(*reply, "Date");
    EXPECT_TRUE(std::regex_match(date, kDate));
    // Fixes the order of the header fields and of the JSON keys. The newline that ends the body is
    // counted in Content-Length.
    EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + date +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Open-URL asks where the client runs about the very connection its request
// came on, over a real socket.
TEST(ServerTest, OpenURLAsksAboutTheRequestsOwnConnection)
{
    // The callback runs on a thread of the server while the test reads the vector on its own,
    // hence the lock. Both are declared before Running, so they outlive the server that calls back
    // into them.
    std::mutex mu;
    std::vector<platform::AcceptedConnection> asked; // guarded by mu
    Config config = TestConfig({});
    // Must not be reached: the answer Other below has to end the request before anything is
    // launched.
    config.Launch = [](std::string_view) { ADD_FAILURE() << "launched for another desktop"; };
    config.ClientDesktop = [&](const platform::AcceptedConnection& about) {
        std::lock_guard lock(mu);
        asked.push_back(about);
        return platform::ClientDesktop::Other;
    };
    Running running(Server::New(config));
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    Client c(port);
    const std::string body = R"({"url":"https://clinic.example/"})";
    c.Send("POST /api/system/open-url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *reply;
    EXPECT_EQ(BodyOf(*reply),
              "{\"message\":\"The address would open on another user's desktop\",\"status\":\"error\"}\n");
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].ClientAddress, 0x7F000001u);
    // The client's own socket supplies the expected port. Both addresses are loopback, so this
    // port is what tells this connection from any other to the server.
    EXPECT_EQ(asked[0].ClientPort, c.socket.local_endpoint().port());
    EXPECT_EQ(asked[0].ServerAddress, 0x7F000001u);
    EXPECT_EQ(asked[0].ServerPort, port);
}

} // namespace
} // namespace korvex::api
