// Hostile clients over real sockets: whatever a client sends, the worst it
// gets is its own connection closed, and the server holds no more than the
// limits allow while it lasts and nothing once it is gone.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/test_client.h"

namespace korvex::api {
namespace {

using namespace test;

constexpr std::size_t kFloodBytes = 16 * 1024 * 1024;

// Resident memory and open descriptors of this process, where the system
// shows them (nothing elsewhere).
std::optional<std::size_t> ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident))
        return std::nullopt;
    return resident * 4096;
}

std::optional<std::size_t> OpenFiles()
{
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec)
        return std::nullopt;
    std::size_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

const std::string kChunked =
    "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string Post(std::string_view fields)
{
    return "POST /api/system/open-url HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n";
}

// A request hidden in a body, which must never be served.
const std::string kHidden = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(HostileClientTest, EachGetsItsReplyOrItsConnectionClosed)
{
    auto server = NewServer();
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Serves(port));
    auto memoryBefore = ResidentBytes();
    auto filesBefore = OpenFiles();

    struct Case {
        const char* name;
        std::string request; // sent first
        std::string flood;   // then this over and over, until the server answers
        std::string status;  // of the one reply, after which the connection closes
    } cases[] = {
        {"TrailerFieldOf64KiB", kChunked + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", "", "431"},
        {"TrailerOfManySmallFields", kChunked + "0\r\n", "X-A: b\r\n", "431"},
        {"TrailerPastTheHeadLimit", kChunked + "0\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", "", "431"},
        {"EndlessChunkExtension", kChunked + "1;a=", "a", "400"},
        {"LongChunkLine", kChunked + "1;a=" + std::string(5000, 'b') + "\r\nx\r\n0\r\n\r\n", "", "400"},
        {"EndlessChunkSize", kChunked, "0", "400"},
        {"HeadOfManySmallFields", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-A: b\r\n", "431"},
        {"LastCodingNotChunked", Post("Transfer-Encoding: chunked, identity\r\n") + kHidden, "", "400"},
        {"CodingLikeChunked", Post("Transfer-Encoding: xchunked\r\n") + kHidden, "", "400"},
        {"EmptyCoding", Post("Transfer-Encoding: \r\n") + kHidden, "", "400"},
        {"IdentityCoding", Post("Transfer-Encoding: identity\r\n") + kHidden, "", "400"},
        {"RefusedOriginExpectingContinue",
            Post("Origin: https://evil.example\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n"), "", "403"},
        {"ForeignHostWithBody",
            "POST /api/system/open-url HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1048576\r\n\r\n", "x", "403"},
        {"CrossSiteWithBody", Post("Sec-Fetch-Site: cross-site\r\nContent-Length: 1048576\r\n"), "x", "403"},
        // Well-formed: still served, and the connection stays.
        {"ChunkedWithExtensionAndTrailer", kChunked + "1;a=b\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", "", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected);
        client.Send(c.request);
        if (!c.flood.empty())
            client.Flood(c.flood, kFloodBytes);
        auto reply = client.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + c.status + " ")) << reply->substr(0, 200);
        if (c.status == "200") {
            client.Send(Get("/health"));
            EXPECT_TRUE(client.ReadReply());
        } else {
            EXPECT_EQ(HeaderOf(*reply, "Connection"), "close");
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_EQ(client.data.substr(0, 200), ""); // nothing hidden in a body was served
        }
        EXPECT_TRUE(Serves(port));
    }

    // Every connection has gone, and what it made the server hold with it.
    if (filesBefore) {
        auto files = OpenFiles();
        for (int i = 0; i < 100 && files > filesBefore; ++i, files = OpenFiles())
            std::this_thread::sleep_for(20ms);
        EXPECT_LE(*files, *filesBefore);
    }
    if (memoryBefore) {
        EXPECT_LT(*ResidentBytes(), *memoryBefore + 16 * 1024 * 1024);
    }
}

TEST(HostileClientTest, SlowAndIdleConnectionsAreCutOnTime)
{
    http::Limits limits;
    limits.HeadTime = 300ms;
    limits.BodyIdleTime = 300ms;
    limits.KeepAliveIdleTime = 400ms;
    limits.SendTime = 300ms;
    limits.LingerTime = 300ms;
    auto server = NewServer(0, std::make_shared<Device>(), limits);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        std::string request;  // sent at once
        std::string dribble;  // then a byte every 50 ms, while the server takes them
        int replies;          // that come before the connection is cut
    } cases[] = {
        {"HeadNeverCompletes", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", 0},
        {"HeadByteAfterByte", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", std::string(200, 'a'), 0},
        {"NothingAtAll", "", "", 0},
        {"BodyStalls", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhello", "", 0},
        {"IdleAfterReply", Get("/health"), "", 1},
        // Pauses shorter than the limits change nothing.
        {"SlowButWithinLimits", "", Get("/health").substr(0, 4), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected);
        if (!c.request.empty())
            client.Send(c.request);
        for (char byte : c.dribble) {
            std::this_thread::sleep_for(50ms);
            error_code ec;
            asio::write(client.socket, asio::buffer(&byte, 1), ec);
            if (ec)
                break;
        }
        if (std::string_view(c.name) == "SlowButWithinLimits")
            client.Send(Get("/health").substr(4));
        for (int i = 0; i < c.replies; ++i) {
            auto reply = client.ReadReply();
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
        }
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.data, "");
        EXPECT_TRUE(Serves(port));
    }
}

} // namespace
} // namespace korvex::api
