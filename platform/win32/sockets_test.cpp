// The system's TCP tables under a real connection on the loopback: who
// holds a port, and which session the client of a connection runs in.
#include <cstdint>
#include <optional>

#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include "platform/launcher.h"
#include "platform/sockets.h"

namespace korvex::platform {
namespace {

struct SocketCloser {
    void operator()(SOCKET* s) const
    {
        closesocket(*s);
        delete s;
    }
};
using Socket = std::unique_ptr<SOCKET, SocketCloser>;

Socket tcpSocket()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? nullptr : Socket(new SOCKET(s));
}

sockaddr_in ends(SOCKET s, bool peer)
{
    sockaddr_in at{};
    int size = sizeof at;
    if (peer)
        getpeername(s, reinterpret_cast<sockaddr*>(&at), &size);
    else
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &size);
    return at;
}

bool runsUnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A listener on 127.0.0.1 and one connection to it, accepted.
struct Loopback {
    Socket listener, client, accepted;
    AcceptedConnection connection;

    Loopback()
    {
        WSADATA wsa;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        listener = tcpSocket();
        client = tcpSocket();
        if (!listener || !client)
            return;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(*listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(*listener, 1) != 0)
            return;
        at = ends(*listener, false);
        if (connect(*client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            return;
        SOCKET s = accept(*listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            return;
        accepted.reset(new SOCKET(s));
        // As the server sees them.
        sockaddr_in server = ends(s, false), peer = ends(s, true);
        connection = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), ntohl(server.sin_addr.s_addr),
                      ntohs(server.sin_port)};
    }
    ~Loopback() { WSACleanup(); }
};

TEST(TcpTables, NameThePortsHolderAndTheClientsSession)
{
    Loopback loop;
    ASSERT_TRUE(loop.accepted);
    ASSERT_TRUE(OwnSession());

    // A connection that is not there: nothing known, nothing refused.
    AcceptedConnection gone = loop.connection;
    gone.ClientPort = static_cast<std::uint16_t>(gone.ClientPort ^ 0x5555);
    EXPECT_EQ(SessionOfClient(gone), std::nullopt);
    EXPECT_EQ(ClientOnOwnDesktop(gone), ClientDesktop::Unknown);

    std::optional<PortHolder> holder = ListenerOf(loop.connection.ServerPort);
    if (runsUnderWine()) {
        // Wine 8 lists the sockets but names no owner process: the bridge
        // knows nothing of either end, and refuses nothing.
        EXPECT_EQ(holder, std::nullopt);
        EXPECT_EQ(SessionOfClient(loop.connection), std::nullopt);
        EXPECT_EQ(ClientOnOwnDesktop(loop.connection), ClientDesktop::Unknown);
        GTEST_SKIP() << "Wine's TCP table names no owner process";
    }
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->ProcessId, GetCurrentProcessId());
    EXPECT_EQ(holder->Session, OwnSession());
    EXPECT_TRUE(holder->ThisProgram);

    // The client is this very process, in this session.
    EXPECT_EQ(SessionOfClient(loop.connection), OwnSession());
    EXPECT_EQ(ClientOnOwnDesktop(loop.connection), ClientDesktop::Same);
}

} // namespace
} // namespace korvex::platform
