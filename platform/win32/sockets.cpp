#include "platform/sockets.h"

#include <vector>

// winsock2 before windows.h, and both before the helper API that uses them
// (the format keeps this order).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "platform/win32/common.h"

namespace korvex::platform {

namespace {

constexpr int kAddressInUse = 10048; // WSAEADDRINUSE
constexpr int kAccessDenied = 10013; // WSAEACCES: the port is held with SO_EXCLUSIVEADDRUSE

// The table keeps addresses and ports in network byte order.
constexpr DWORD kLoopback = 0x0100007F; // 127.0.0.1
constexpr DWORD kAnyAddress = 0;

DWORD networkPort(std::uint16_t port) { return static_cast<DWORD>(((port & 0xFF) << 8) | (port >> 8)); }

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
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        rc = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR || buffer.empty())
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if ((row.dwLocalPort & 0xFFFF) != networkPort(port) ||
            (row.dwLocalAddr != kLoopback && row.dwLocalAddr != kAnyAddress))
            continue;
        PortHolder holder;
        holder.ProcessId = row.dwOwningPid;
        holder.Image = win32::Utf8(win32::ProcessImage(row.dwOwningPid));
        if (DWORD session = 0; ProcessIdToSessionId(row.dwOwningPid, &session))
            holder.Session = session;
        return holder;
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

} // namespace korvex::platform
