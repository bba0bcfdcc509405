#include "core/http/pool.h"

#include "core/http/recycler.h"
#include "platform/memory.h"

namespace korvex::http {

namespace {

// How long every I/O thread may sit in a handler before the monitor adds
// one; how many there may be at most; how often a spare thread without work
// looks whether it is still needed.
constexpr std::chrono::milliseconds kStallLimit{20};
constexpr unsigned kMaxIoThreads = 32;
constexpr std::chrono::seconds kSpareCheck{1};

} // namespace

void IoPool::Start()
{
    // One thread serves all connections: a second one would mostly cost
    // hand-overs between the two.
    ioThreads_ = 1;
    threads_.emplace_back([this] {
        FieldRecycler recycler;
        ioc_.run();
    });
    monitor_ = std::jthread([this] { monitorLoop(); });
}

void IoPool::Join()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (monitor_.joinable())
        monitor_.join();
    threads_.clear(); // joins: the context runs out of work once every session has ended
    spares_.clear();  // and then every spare thread leaves as well
}

IoPool::Scope::Scope(IoPool& pool) : pool_(pool)
{
    // Wakes the monitor when it sleeps for want of a running handler. The
    // monitor sets monitorWaiting_ before it looks at busy_ a last time, and
    // both are sequentially consistent: one of the two sees the other.
    if (pool_.busy_.fetch_add(1) == 0 && pool_.monitorWaiting_.load()) {
        std::lock_guard lock(pool_.mu_);
        pool_.cv_.notify_all();
    }
}

IoPool::Scope::~Scope()
{
    pool_.handled_.fetch_add(1, std::memory_order_relaxed);
    pool_.busy_.fetch_sub(1);
}

void IoPool::monitorLoop()
{
    // Looks every kStallLimit while handlers run, and sleeps once a whole
    // look saw none: a busy server then wakes it about once a second at most,
    // not once per request, which would cost a system call and a switch of
    // threads each time.
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (joinFinishedSpares()) {
            // The threads that left kept what their handlers allocated in
            // arenas of their own (about 100 MiB resident after a burst of
            // blocking handlers): given back while nobody waits on it.
            lock.unlock();
            platform::ReleaseFreeMemory();
            lock.lock();
            continue;
        }
        std::uint64_t before = handled_.load(std::memory_order_relaxed);
        cv_.wait_for(lock, kStallLimit, [this] { return stopping_; });
        if (stopping_)
            break;
        bool progressed = handled_.load(std::memory_order_relaxed) != before;
        if (!progressed && busy_ >= ioThreads_ && ioThreads_ < kMaxIoThreads) {
            ++ioThreads_;
            spares_.emplace_back([this] { spareLoop(); });
        } else if (!progressed && busy_ == 0) {
            monitorWaiting_ = true;
            cv_.wait(lock, [this] { return stopping_ || busy_ > 0 || !finishedSpares_.empty(); });
            monitorWaiting_ = false;
        }
    }
}

void IoPool::spareLoop()
{
    // Serves until another I/O thread is free again (looked at after each
    // handler, and now and then while there is no work), or until no work is
    // left at all.
    FieldRecycler recycler;
    std::unique_lock lock(mu_, std::defer_lock);
    for (;;) {
        (void)ioc_.run_one_for(kSpareCheck);
        lock.lock();
        if (ioc_.stopped() || busy_ + 1 < ioThreads_)
            break;
        lock.unlock();
    }
    --ioThreads_;
    finishedSpares_.push_back(std::this_thread::get_id());
    cv_.notify_all(); // for the monitor to join it
}

bool IoPool::joinFinishedSpares()
{
    if (finishedSpares_.empty())
        return false;
    for (auto id : finishedSpares_)
        spares_.remove_if([id](const std::jthread& t) { return t.get_id() == id; }); // joins: it has left
    finishedSpares_.clear();
    return true;
}

} // namespace korvex::http
