#pragma once

// The I/O threads of a server. One serves while handlers return promptly. A
// handler may block, as a driver that waits on its device does, and must
// hold up its own request only: when every I/O thread has been inside a
// handler for a while and none returned, a spare thread is added, which
// leaves once it finds another one free. Private to core/http.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace korvex::http {

// Thread-safety: Start and Join on the owner's thread; Scope on I/O threads.
class IoPool {
public:
    explicit IoPool(boost::asio::io_context& ioc) : ioc_(ioc) { }
    ~IoPool() { Join(); }
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Starts the first I/O thread and the monitor that adds spares.
    void Start();
    // Stops the monitor and waits for every I/O thread, which leave once the
    // context has run out of work.
    void Join();

    // Marks the time an I/O thread spends inside a handler.
    class Scope {
    public:
        explicit Scope(IoPool& pool);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        IoPool& pool_;
    };

private:
    void monitorLoop();
    void spareLoop();
    bool joinFinishedSpares(); // with mu_ held; true when one was joined

    boost::asio::io_context& ioc_;
    std::atomic<unsigned> busy_{0};           // I/O threads inside a handler
    std::atomic<std::uint64_t> handled_{0};   // handler calls that returned
    std::atomic<bool> monitorWaiting_{false}; // the monitor sleeps until a handler begins
    std::mutex mu_;                           // guards the fields below
    std::condition_variable cv_;
    std::atomic<unsigned> ioThreads_{0}; // changed with mu_ held
    bool stopping_ = false;
    std::list<std::jthread> spares_;
    std::vector<std::thread::id> finishedSpares_;

    // Declared last: joined before the rest goes.
    std::jthread monitor_;
    std::vector<std::jthread> threads_;
};

} // namespace korvex::http
