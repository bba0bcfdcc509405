#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace korvex::platform {

// Whether a listener sets SO_REUSEADDR: on POSIX it lets a restarted server
// bind while connections of the last one sit in TIME_WAIT; Windows gives the
// option another meaning, letting a second listener take a port in use.
bool ReuseAddressOnListen();

// Raises the soft limit on open files to the hard limit, so that many
// connections at once do not make new clients wait for a free descriptor.
// Best effort; nothing to do where the system has no such limit.
void RaiseOpenFileLimit();

// Whether a listen failed because another socket holds the address (on
// Windows also the refusal of a port that another program holds exclusively).
bool IsAddressInUse(const std::error_code& code);

// The process that listens on a TCP port of the IPv4 loopback (or of every
// address), as far as the system tells.
struct PortHolder {
    std::uint32_t ProcessId = 0;
    std::string Image;                    // its executable's file name; empty when unknown
    std::optional<std::uint32_t> Session; // its sign-in session; none when unknown
    bool ThisProgram = false;             // its executable has this program's file name: another copy
};
// Nothing when no process listens there, or the system does not say which
// (always, where the system keeps no owner with its sockets).
std::optional<PortHolder> ListenerOf(std::uint16_t port);
// The sign-in session of this process; none where the system has none.
std::optional<std::uint32_t> OwnSession();

// A TCP connection that this process accepted on IPv4, by its two ends, in
// host byte order. All zero for a request that came over no socket.
struct AcceptedConnection {
    std::uint32_t ClientAddress = 0;
    std::uint16_t ClientPort = 0;
    std::uint32_t ServerAddress = 0;
    std::uint16_t ServerPort = 0;
};
// The sign-in session of the process at the client end of a connection on
// this machine, while the connection is open; none when the system does not
// tell (always, where it keeps no owner with its sockets).
std::optional<std::uint32_t> SessionOfClient(const AcceptedConnection& connection);

// How many of the bytes written to a connected TCP socket (by its native
// handle) whose write side is shut, its peer has not acknowledged yet, sent
// or still queued here. Nothing where the system does not tell (Windows
// before 10 version 1703, Wine).
std::optional<std::size_t> UnacknowledgedBytes(std::uintptr_t socket);

} // namespace korvex::platform
