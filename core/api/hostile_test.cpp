// Hostile clients over real sockets: whatever a client sends, the worst it
// gets is its own connection closed, and the server holds no more than the
// limits allow while it lasts and nothing once it is gone.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/testing/running_server.h"

namespace korvex::api {
namespace {

using namespace testing;

constexpr std::size_t kFloodBytes = 16 * 1024 * 1024;

// Resident memory, address space and open descriptors of this process,
// where the system shows them (nothing elsewhere).
struct Memory {
    std::size_t Resident = 0;
    std::size_t AddressSpace = 0;
};

std::optional<Memory> MemoryInUse()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident))
        return std::nullopt;
    return Memory{resident * 4096, pages * 4096};
}

std::optional<std::size_t> ResidentBytes()
{
    auto memory = MemoryInUse();
    return memory ? std::optional(memory->Resident) : std::nullopt;
}

constexpr std::size_t kMiB = 1024 * 1024;

// Under a sanitizer the process's memory grows by design (ASan's quarantine
// of freed blocks, TSan's shadow): figures are printed, not held to bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryBounds = false;
#else
constexpr bool kMemoryBounds = true;
#endif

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

const std::string kChunked = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string Post(std::string_view fields)
{
    return "POST /api/system/open-url HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n";
}

// A print request that asks before it sends its 1 MiB body.
std::string Print(std::string_view fields, std::string_view requestLine = "POST /api/print")
{
    return std::string(requestLine) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n" + std::string(fields) +
           "\r\n";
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
    std::optional<std::size_t> memoryBefore;
    std::optional<std::size_t> filesBefore;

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
        // A route's own rules on the head: the refusal comes before the body,
        // which is never asked for.
        {"PrintWithoutOrigin", Print("Content-Type: application/json\r\n"), "", "403"},
        {"PrintAsText", Print("Origin: http://localhost:3000\r\nContent-Type: text/plain\r\n"), "", "415"},
        {"JobStateWithBody", Print("Origin: http://localhost:3000\r\n", "POST /api/print/jobs/a"), "", "405"},
        {"LabelWithoutType", Print("Origin: http://localhost:3000\r\n", "POST /api/print/label"), "", "415"},
        // Well-formed: still served, and the connection stays.
        {"ChunkedWithExtensionAndTrailer", kChunked + "1;a=b\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", "", "200"},
    };
    // Twice: what the process sets up once, on the first use of a path (under
    // Wine a few handles), is in place before the second pass, whose
    // connections must leave nothing behind.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            memoryBefore = ResidentBytes();
            filesBefore = OpenFiles();
        }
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
    limits.BodyTime = 800ms;
    limits.KeepAliveIdleTime = 400ms;
    limits.SendTime = 300ms;
    limits.LingerTime = 300ms;
    auto server = NewServer(0, std::make_shared<Device>(), limits);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    struct Case {
        const char* name;
        std::string request; // sent at once
        std::string dribble; // then a byte every 50 ms, while the server takes them
        int replies;         // that come before the connection is cut
    } cases[] = {
        {"HeadNeverCompletes", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", 0},
        {"HeadByteAfterByte", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", std::string(200, 'a'), 0},
        {"NothingAtAll", "", "", 0},
        {"BodyStalls", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhello", "", 0},
        // Each byte is progress, but the body as a whole has its time.
        {"BodyTrickles", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
         std::string(60, 'a'), 0},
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

std::string Upload(std::size_t length, std::string_view fields = "")
{
    return "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(fields) + "\r\n";
}

TEST(HostileClientTest, ADeclaredLengthIsNotReservedBeforeItArrives)
{
    http::Limits limits;
    limits.BufferedBytes = std::numeric_limits<std::size_t>::max() / 2; // only the growth is looked at here
    auto server = NewServer(0, std::make_shared<Device>(), limits);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);
    auto before = MemoryInUse();
    if (!before)
        GTEST_SKIP() << "the system does not show the process's memory";

    // Once "100 Continue" came, the server has read the head and begun the
    // body: a body sized by its declared length would be there by then.
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected);
        clients.back()->Send(Upload(limits.BodyBytes, "Expect: 100-continue\r\n"));
        ASSERT_EQ(clients.back()->ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
        clients.back()->Send("x");
    }
    EXPECT_TRUE(Serves(port));
    auto during = *MemoryInUse();
    std::printf("%d bodies of 1 MiB declared, 1 byte sent: address space +%zu KiB, resident +%zu KiB\n", kClients,
                (during.AddressSpace - before->AddressSpace) / 1024, (during.Resident - before->Resident) / 1024);
    // Reserved by declared lengths, the bodies would take 300 MiB of address
    // space; the bound leaves room for what else the process maps meanwhile
    // (an I/O thread the pool adds takes its stack and an allocator arena).
    if (kMemoryBounds) {
        EXPECT_LT(during.AddressSpace, before->AddressSpace + kClients * limits.BodyBytes / 2);
    }
}

TEST(HostileClientTest, AHeadOfTinyFieldsHoldsAboutItsOwnSize)
{
    http::Limits limits;
    auto server = NewServer(0, std::make_shared<Device>(), limits);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);
    auto before = MemoryInUse();
    if (!before)
        GTEST_SKIP() << "the system does not show the process's memory";

    // Heads at the limit made of the smallest fields there are, each kept
    // while its body is awaited: a field map of an element per field held
    // some 160 KiB for each.
    std::string fields = "Expect: 100-continue\r\n";
    while (fields.size() + 4 < limits.HeadBytes - 120)
        fields += "a:\r\n";
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected);
        clients.back()->Send(Upload(100, fields));
        ASSERT_EQ(clients.back()->ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    EXPECT_TRUE(Serves(port));
    auto during = *MemoryInUse();
    std::printf("%d heads of %zu tiny fields awaiting their bodies: resident +%zu KiB\n", kClients, fields.size() / 4,
                (during.Resident - before->Resident) / 1024);
    if (kMemoryBounds) {
        EXPECT_LT(during.Resident, before->Resident + kClients * 4 * limits.HeadBytes);
    }
}

TEST(HostileClientTest, TheTotalsHoldAcrossConnections)
{
    http::Limits limits; // the budget as shipped
#if defined(_WIN32)
    // Under Wine, where the memory figures say nothing, 64 MiB through the
    // emulated sockets take minutes: a quarter of the budget shows the rule.
    limits.BufferedBytes /= 4;
#endif
    // The bodies arrive at the machine's pace, which is not on trial here.
    limits.BodyTime = std::chrono::minutes(10);
    auto server = NewServer(0, std::make_shared<Device>(), limits);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);
    auto before = MemoryInUse();

    // Each within its own limit: a body of the largest size, short of its
    // last byte. Those the budget holds are read; the others are refused on
    // their head, and never read.
    const std::string body(limits.BodyBytes - 1, 'x');
    const std::size_t fit = limits.BufferedBytes / limits.BodyBytes;
    constexpr std::size_t kClients = 200;
    std::vector<std::unique_ptr<Client>> held, refused;
    for (std::size_t i = 0; i < kClients; ++i) {
        auto client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->connected);
        client->Send(Upload(limits.BodyBytes, "Expect: 100-continue\r\n"));
        auto first = client->ReadReply();
        ASSERT_TRUE(first);
        if (first->starts_with("HTTP/1.1 100 ")) {
            client->Flood(body, body.size());
            held.push_back(std::move(client));
        } else {
            EXPECT_TRUE(first->starts_with("HTTP/1.1 503 ")) << *first;
            EXPECT_EQ(HeaderOf(*first, "Retry-After"), "5");
            EXPECT_EQ(HeaderOf(*first, "Connection"), "close");
            refused.push_back(std::move(client));
        }
        if (i % 50 == 0) {
            EXPECT_TRUE(Serves(port)) << i; // a small request always has its room
        }
    }
    EXPECT_EQ(held.size(), fit);
    for (auto& client : refused)
        EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(Serves(port));

    if (before) {
        // The held bodies arrive at their own pace: their memory is looked at
        // once it has stopped growing (a figure, not a time).
        auto during = *MemoryInUse();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(20ms);
            auto now = *MemoryInUse();
            if (now.Resident <= during.Resident)
                break;
            during = now;
        }
        std::printf("%zu connections with 1 MiB bodies pending, %zu held: resident +%zu KiB, address space +%zu KiB "
                    "(budget %zu KiB)\n",
                    kClients, held.size(), (during.Resident - before->Resident) / 1024,
                    (during.AddressSpace - before->AddressSpace) / 1024, limits.BufferedBytes / 1024);
        // The budget, and what 200 connections need besides.
        if (kMemoryBounds) {
            EXPECT_LT(during.Resident, before->Resident + limits.BufferedBytes + 32 * kMiB);
            EXPECT_LT(during.AddressSpace, before->AddressSpace + limits.BufferedBytes + 64 * kMiB);
        }
    }

    // What was let in keeps its room to the end; then the room is free again.
    // The client's writes end once the bytes are in the socket buffers, not
    // when the server has read them: the replies wait for the whole budget
    // to be read, which takes many seconds under an emulator.
    for (auto& client : held) {
        client->Send("x");
        client->timeout = 120s;
        auto reply = client->ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << *reply;
    }
    held.clear();
    Client again(port);
    again.Send(Upload(limits.BodyBytes, "Expect: 100-continue\r\n"));
    EXPECT_EQ(again.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(HostileClientTest, ConnectionsPastTheLimitAreClosedAtOnce)
{
    http::Limits limits;
    limits.Connections = 50;
    auto server = NewServer(0, std::make_shared<Device>(), limits);
    Running running(server);
    std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<Client>> open;
    for (std::size_t i = 0; i < limits.Connections; ++i) {
        open.push_back(std::make_unique<Client>(port));
        open.back()->Send(Get("/health"));
        ASSERT_TRUE(open.back()->ReadReply()) << i;
    }
    Client past(port);
    ASSERT_TRUE(past.connected); // the system's listener took it; the server closes it
    EXPECT_TRUE(past.WaitClosed());
    EXPECT_EQ(past.data, "");

    // One ends, and the next client is served.
    open.pop_back();
    std::optional<std::string> served;
    for (int i = 0; i < 100 && !served; ++i) {
        open.push_back(std::make_unique<Client>(port));
        error_code ec;
        asio::write(open.back()->socket, asio::buffer(Get("/health")), ec);
        served = open.back()->ReadReply();
        if (!served) {
            open.pop_back();
            std::this_thread::sleep_for(10ms); // until the server has seen the other one end
        }
    }
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->starts_with("HTTP/1.1 200 OK\r\n"));
    for (auto& client : open) {
        client->Send(Get("/health"));
        EXPECT_TRUE(client->ReadReply());
    }
}

} // namespace
} // namespace korvex::api
