#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvex::http {

// What the server allows one client, and all of them together, in one place.
// Past each limit the client gets the reply named beside it, or none where it
// says "cut", and its connection ends; other connections never notice.
struct Limits {
    // Request bytes buffered across all connections: bodies (a declared
    // length is counted whole once the gate has let its request in) and read
    // buffers beyond each connection's first 4 KiB. A request that would
    // pass it: 503 with Retry-After; what was let in before keeps its room.
    std::size_t BufferedBytes = 64 * 1024 * 1024;
    // Open connections: one past it is closed at once, without a reply. With
    // the budget above it bounds what clients can make the process hold,
    // within a 32-bit address space.
    std::size_t Connections = 16 * 1024;

    // The request line and the header fields, blank line included: 431.
    std::size_t HeadBytes = 8 * 1024;
    // The trailer section of a chunked body counts against HeadBytes
    // together with the head it follows: 431.
    // One chunk-size line with its extensions: 400.
    std::size_t ChunkLineBytes = 4 * 1024;
    // A body, however it is framed: 413.
    std::uint64_t BodyBytes = 1024 * 1024;
    // A body that "OPTIONS *" may carry and still keep the connection.
    std::size_t GlobalOptionsBodyBytes = 4 * 1024;

    // A request head must be complete this long after its first byte (after
    // the connection opened, for its first request): cut.
    std::chrono::milliseconds HeadTime = std::chrono::seconds(60);
    // A body that makes no progress for this long: cut.
    std::chrono::milliseconds BodyIdleTime = std::chrono::seconds(60);
    // A body not complete this long after its head was: cut, however it
    // progresses.
    std::chrono::milliseconds BodyTime = std::chrono::minutes(2);
    // A reply that the client does not take for this long: cut.
    std::chrono::milliseconds SendTime = std::chrono::seconds(60);
    // A kept-alive connection idle between requests: cut (a browser opens a
    // new one without notice).
    std::chrono::milliseconds KeepAliveIdleTime = std::chrono::seconds(75);
    // After the last reply of a connection that ends early, what the client
    // still sends is read and dropped, so that it sees the reply and not a
    // reset; for this long and this much at most.
    std::chrono::milliseconds LingerTime = std::chrono::seconds(5);
    std::size_t LingerBytes = 4 * 1024 * 1024;
};

} // namespace korvex::http
