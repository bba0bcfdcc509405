#include "platform/sockets.h"

#include <algorithm>
#include <string>
#include <vector>

// winsock2 before windows.h, and both before the helper API that uses them
// (the format keeps this order).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <wtsapi32.h>

#include "platform/win32/common.h"

namespace korvex::platform {

namespace {

constexpr int kAddressInUse = 10048; // WSAEADDRINUSE
constexpr int kAccessDenied = 10013; // WSAEACCES: the port is held with SO_EXCLUSIVEADDRUSE

// The table keeps addresses and ports in network byte order.
constexpr DWORD kLoopback = 0x0100007F; // 127.0.0.1
constexpr DWORD kAnyAddress = 0;

DWORD networkPort(std::uint16_t port) { return static_cast<DWORD>(((port & 0xFF) << 8) | (port >> 8)); }
DWORD networkAddress(std::uint32_t address)
{
    return static_cast<DWORD>(((address & 0xFF) << 24) | ((address & 0xFF00) << 8) | ((address >> 8) & 0xFF00) |
                              (address >> 24));
}

// The system's IPv4 TCP table of that class, with the owner's process id in
// each row; empty when the system does not give it.
std::vector<unsigned char> tcpTable(TCP_TABLE_CLASS what)
{
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        rc = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET, what, 0);
    }
    if (rc != NO_ERROR)
        buffer.clear();
    return buffer;
}

// The session of a process. ProcessIdToSessionId asks for a right on the
// process that another user's processes do not grant; the terminal
// services' list of processes names every process's session without it.
std::optional<std::uint32_t> sessionOf(DWORD pid)
{
    if (DWORD session = 0; ProcessIdToSessionId(pid, &session))
        return session;
    WTS_PROCESS_INFOW* list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
        return std::nullopt;
    std::optional<std::uint32_t> found;
    for (DWORD i = 0; i < count && !found; ++i)
        if (list[i].ProcessId == pid)
            found = list[i].SessionId;
    WTSFreeMemory(list);
    return found;
}

} // namespace

bool ReuseAddressOnListen() { return false; }

// Windows has no per-process limit on sockets to raise.
void RaiseOpenFileLimit() { }

bool IsAddressInUse(const std::error_code& code)
{
    return code.value() == kAddressInUse || code.value() == kAccessDenied;
}

std::optional<PortHolder> ListenerOf(std::uint16_t port)
{
    std::vector<unsigned char> buffer = tcpTable(TCP_TABLE_OWNER_PID_LISTENER);
    if (buffer.empty())
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if ((row.dwLocalPort & 0xFFFF) != networkPort(port) ||
            (row.dwLocalAddr != kLoopback && row.dwLocalAddr != kAnyAddress))
            continue;
        // No process named (0, the idle process's id): Wine names none.
        if (row.dwOwningPid == 0)
            return std::nullopt;
        PortHolder holder;
        holder.ProcessId = row.dwOwningPid;
        std::wstring image = win32::ProcessImage(row.dwOwningPid);
        std::wstring own = win32::ProcessImage(GetCurrentProcessId());
        holder.Image = win32::Utf8(image);
        holder.ThisProgram =
            !image.empty() && CompareStringOrdinal(image.c_str(), -1, own.c_str(), -1, TRUE) == CSTR_EQUAL;
        holder.Session = sessionOf(row.dwOwningPid);
        return holder;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> SessionOfClient(const AcceptedConnection& connection)
{
    std::vector<unsigned char> buffer = tcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (buffer.empty())
        return std::nullopt;
    // The client's own row: its end is the local one there.
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == networkAddress(connection.ClientAddress) &&
            (row.dwLocalPort & 0xFFFF) == networkPort(connection.ClientPort) &&
            row.dwRemoteAddr == networkAddress(connection.ServerAddress) &&
            (row.dwRemotePort & 0xFFFF) == networkPort(connection.ServerPort)) {
            if (row.dwOwningPid == 0)
                return std::nullopt;
            return sessionOf(row.dwOwningPid);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> OwnSession()
{
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return std::nullopt;
    return session;
}

namespace {

// SIO_TCP_INFO and its version 0 answer, from Windows 10 version 1703 on;
// the headers declare them only for a build that needs that version, and
// this one runs on Windows 7 as well, where the call fails.
constexpr DWORD kTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfo0 {
    int State; // TCPSTATE
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};
constexpr int kFinWait2 = 6;  // TCPSTATE_FIN_WAIT_2
constexpr int kTimeWait = 10; // TCPSTATE_TIME_WAIT

} // namespace

std::optional<std::size_t> UnacknowledgedBytes(std::uintptr_t socket)
{
    DWORD version = 0;
    TcpInfo0 info{};
    DWORD size = 0;
    if (WSAIoctl(static_cast<SOCKET>(socket), kTcpInfo, &version, sizeof version, &info, sizeof info, &size, nullptr,
                 nullptr) != 0 ||
        size < sizeof info)
        return std::nullopt;
    // The counts leave out what is still queued unsent; the state tells:
    // the write side's end is acknowledged only after every byte before it.
    if (info.State == kFinWait2 || info.State == kTimeWait)
        return 0;
    return std::max<std::size_t>(info.BytesInFlight, 1);
}

} // namespace korvex::platform
