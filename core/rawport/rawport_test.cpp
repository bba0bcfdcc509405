#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/rawport/status.h"
#include "core/rawport/testing/fake_printer.h"
#include "platform/sockets.h"

namespace korvex::rawport {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::FakePrinter;

// Short limits: the silent printer's test waits for them to pass.
const Limits quick{500ms, 2000ms, 300ms};

Address at(const std::string& text)
{
    auto a = ParseAddress(text);
    EXPECT_TRUE(a) << text;
    return a ? *a : Address{};
}

TEST(RawPort, AddressesAreLiteralHostAndPort)
{
    const std::pair<std::string, std::string> good[] = {
        {"192.168.1.50:9100", "192.168.1.50:9100"},
        {"[fe80::1]:9100", "[fe80::1]:9100"},
        {"127.0.0.1:1", "127.0.0.1:1"},
        {"printer.clinic.local:9100", "printer.clinic.local:9100"},
    };
    for (const auto& [in, want] : good)
        EXPECT_EQ(at(in).Text(), want);
    const std::pair<std::string, std::string> bad[] = {
        {"192.168.1.50", "must be host:port"},
        {"a b:9100", "the host must be an IP address or a name"},
        {"-printer:9100", "the host must be an IP address or a name"},
        {"fe80::1:9100", "an IPv6 address is written in brackets"},
        {"10.0.0.1:0", "the port must be a number from 1 to 65535"},
        {"10.0.0.1:65536", "the port must be a number from 1 to 65535"},
        {"10.0.0.1:91x0", "the port must be a number from 1 to 65535"},
        {"10.0.0.1:", "the port must be a number from 1 to 65535"},
    };
    for (const auto& [in, want] : bad) {
        auto a = ParseAddress(in);
        ASSERT_FALSE(a) << in;
        EXPECT_NE(a.error().Message().find(want), std::string::npos) << a.error().Message();
    }
}

std::string zplStatus(char paperOut, char paused, char headUp, char ribbonOut)
{
    return std::string("\x02") + "030," + paperOut + "," + paused + ",1245,000,0,0,0,000,0,0,0\x03\r\n" +
           "\x02"
           "001,0," +
           headUp + "," + ribbonOut + ",0,2,6,0,00000000,1,000\x03\r\n" +
           "\x02"
           "1234,0\x03\r\n";
}

TEST(RawPort, PrintersOwnStatusMapsToTheStateShown)
{
    struct Case {
        StatusLanguage language;
        std::string answer;
        std::string_view state;
    };
    const Case cases[] = {
        {StatusLanguage::EscPos, "\x12\x12\x12", "ready"},
        {StatusLanguage::EscPos, "\x12\x12\x1e", "paper-near-end"},
        // Offline because printing stopped at the paper's end, and the
        // sensor sees no paper.
        {StatusLanguage::EscPos, "\x1a\x32\x72", "paper-out"},
        {StatusLanguage::EscPos, "\x1a\x12\x72", "paper-out"},
        {StatusLanguage::EscPos, "\x1a\x16\x12", "cover-open"},
        {StatusLanguage::EscPos, "\x1a\x52\x12", "error"},
        {StatusLanguage::EscPos, "\x1a\x12\x12", "offline"},
        {StatusLanguage::EscPos, std::string("\x00\x12\x12", 3), "unreadable"},
        {StatusLanguage::EscPos, "ABC", "unreadable"},
        {StatusLanguage::Zpl, zplStatus('0', '0', '0', '0'), "ready"},
        {StatusLanguage::Zpl, zplStatus('1', '0', '0', '0'), "paper-out"},
        {StatusLanguage::Zpl, zplStatus('0', '1', '0', '0'), "paused"},
        {StatusLanguage::Zpl, zplStatus('0', '0', '1', '0'), "cover-open"},
        {StatusLanguage::Zpl, zplStatus('0', '1', '0', '1'), "ribbon-out"},
        {StatusLanguage::Zpl, "\x02garbage\x03\r\n\x02more\x03\r\n\x02x\x03\r\n", "unreadable"},
        // It answered, but something else or without an end: a printer of
        // another language, or one cut off mid-answer. Not "unreachable",
        // which sends IT to look for a printer that is there.
        {StatusLanguage::Zpl, "\x12\x12\x12", "unreadable"},
        {StatusLanguage::Zpl, "HELLO\r\n", "unreadable"},
        {StatusLanguage::Zpl,
         "\x02"
         "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n\x02"
         "001,0",
         "unreadable"},
        {StatusLanguage::EscPos, "\x12\x12", "unreadable"},
        {StatusLanguage::Tspl, std::string(1, '\0'), "ready"},
        {StatusLanguage::Tspl, "\x20", "ready"}, // printing
        {StatusLanguage::Tspl, "\x01", "cover-open"},
        {StatusLanguage::Tspl, "\x40", "cover-open"},
        {StatusLanguage::Tspl, "\x02", "error"}, // a paper jam
        {StatusLanguage::Tspl, "\x04", "paper-out"},
        {StatusLanguage::Tspl, "\x0c", "paper-out"},
        {StatusLanguage::Tspl, "\x08", "ribbon-out"},
        {StatusLanguage::Tspl, "\x10", "paused"},
        {StatusLanguage::Tspl, "\x80", "error"},
        {StatusLanguage::Tspl, "\x12\x12\x12", "unreadable"},
    };
    const auto port = NewTcpRawPort(quick);
    for (const auto& c : cases) {
        FakePrinter printer(Behaviour::Answer, c.answer);
        const auto status = QueryStatus(*port, at(printer.Address()), c.language);
        EXPECT_EQ(status.State(), c.state) << status.Detail;
        const std::string query[] = {"\x10\x04\x01\x10\x04\x02\x10\x04\x04", "~HS", "\x1b!?"};
        EXPECT_EQ(printer.Received(), query[static_cast<int>(c.language)]);
    }
    // The drawer sensor's level, as the printer gives it.
    FakePrinter drawer(Behaviour::Answer, "\x16\x12\x12");
    EXPECT_EQ(QueryStatus(*port, at(drawer.Address()), StatusLanguage::EscPos).DrawerSensorHigh, true);
}

TEST(RawPort, APrinterThatDoesNotAnswerIsUnreachableWithinTheLimit)
{
    const auto port = NewTcpRawPort(quick);
    Address refused;
    {
        FakePrinter gone(Behaviour::Answer);
        refused = at(gone.Address());
    }
    struct Case {
        const char* name;
        Behaviour behaviour;
        Failure failure;
    };
    for (const auto& c : {Case{"silent", Behaviour::Silent, Failure::NoAnswer},
                          Case{"closes at once", Behaviour::CloseAtOnce, Failure::Closed}}) {
        FakePrinter printer(c.behaviour);
        for (const auto language : {StatusLanguage::EscPos, StatusLanguage::Zpl, StatusLanguage::Tspl}) {
            const auto status = QueryStatus(*port, at(printer.Address()), language);
            EXPECT_EQ(status.State(), "unreachable") << c.name;
            EXPECT_FALSE(status.Ready());
        }
        auto answer = port->Ask(at(printer.Address()), "~HS", [](std::string_view) { return false; });
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().Is(c.failure)) << c.name << ": " << answer.error().Message();
    }
    auto answer = port->Ask(refused, "~HS", [](std::string_view) { return true; });
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(Failure::Unreachable)) << answer.error().Message();
    EXPECT_EQ(QueryStatus(*port, refused, StatusLanguage::Zpl).State(), "unreachable");
}

TEST(RawPort, AJobGoesToTheAddressWhole)
{
    FakePrinter printer(Behaviour::Silent);
    std::string job(1 << 20, 'x');
    for (std::size_t i = 0; i < job.size(); i += 7)
        job[i] = static_cast<char>(i % 251);
    const auto port = NewTcpRawPort(quick);
    ASSERT_TRUE(port->Send(at(printer.Address()), job));
    // The printer reads on its own thread: wait, boundedly, for the last byte.
    for (int i = 0; i < 200 && printer.Received().size() < job.size(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(printer.Received(), job);

    // A name is looked up, then connected to.
    FakePrinter named(Behaviour::Silent);
    ASSERT_TRUE(port->Send(at("localhost:" + named.Address().substr(named.Address().rfind(':') + 1)), "named"));
    for (int i = 0; i < 200 && named.Received().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(named.Received(), "named");
}

// Whether this system tells how much of what a socket sent its peer has not
// acknowledged (Wine does not).
bool systemTellsAcknowledgements()
{
    FakePrinter printer(Behaviour::Silent);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"),
                    static_cast<std::uint16_t>(std::stoi(printer.Address().substr(10)))},
                   ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    return !ec && platform::UnacknowledgedBytes(static_cast<std::uintptr_t>(socket.native_handle())).has_value();
}

TEST(RawPort, AJobIsTakenOnlyOnceThePrinterAcknowledgedEveryByte)
{
    if (!systemTellsAcknowledgements())
        GTEST_SKIP() << "the system does not tell what a peer has not acknowledged: a job counts as taken when written";
    // The job's limit is short here: the printer that never reads makes the
    // test wait for it.
    const auto port = NewTcpRawPort(Limits{500ms, 600ms, 300ms});
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::size_t bytes;   // of the job
        std::size_t resetAt; // for ResetAfter
        Failure failure;
    };
    const Case cases[] = {
        // Small enough for this machine's own buffer: the write completes at
        // once, and only the missing acknowledgement tells.
        {"never reads, small job", Behaviour::NeverReads, 12 * 1024, 0, Failure::NoAnswer},
        {"never reads, large job", Behaviour::NeverReads, 1 << 20, 0, Failure::NoAnswer},
        {"resets after 64 KiB", Behaviour::ResetAfter, 512 * 1024, 64 * 1024, Failure::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrinter printer(c.behaviour, std::string(c.resetAt, 'r'));
        auto sent = port->Send(at(printer.Address()), std::string(c.bytes, 'x'));
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().Is(c.failure)) << sent.error().Message();
        EXPECT_NE(sent.error().Message().find(printer.Address()), std::string::npos) << sent.error().Message();
    }
    // A printer that reads, and closes once it has everything, took the job.
    FakePrinter closing(Behaviour::ResetAfter, std::string(4096, 'r'));
    EXPECT_TRUE(port->Send(at(closing.Address()), std::string(4096, 'x')));
}

TEST(RawPort, ANameWhoseLookupHangsIsUnreachableWithinTheConnectionLimit)
{
    // A lookup that hangs until the test lets it go, as the system's resolver
    // does with a DNS server that never answers.
    std::mutex mu;
    std::condition_variable released;
    bool release = false;
    int looked = 0;
    auto hanging = [&](const std::string&) -> base::Expected<std::vector<std::string>> {
        std::unique_lock lock(mu);
        ++looked;
        released.wait(lock, [&] { return release; });
        return std::vector<std::string>{"127.0.0.1"};
    };
    {
        const auto port = NewTcpRawPort(quick, hanging);
        for (int i = 0; i < 2; ++i) { // the second waits behind the first
            auto sent = port->Send(at("printer.clinic.example:9100"), "x");
            ASSERT_FALSE(sent);
            EXPECT_TRUE(sent.error().Is(Failure::Unreachable)) << sent.error().Message();
            EXPECT_NE(sent.error().Message().find("no address for the name"), std::string::npos)
                << sent.error().Message();
        }
        std::lock_guard lock(mu);
        EXPECT_EQ(looked, 1);
        release = true;
        released.notify_all();
    }
}

} // namespace
} // namespace korvex::rawport
