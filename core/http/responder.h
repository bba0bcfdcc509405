#pragma once

// A reply that its handler gives after it has returned: a handler whose
// answer waits on something else (a printer taking a test page) lets its
// I/O thread go on with other connections meanwhile.

#include <functional>
#include <memory>

#include "core/http/message.h"

namespace korvex::http {

// The answer to one deferred request, given once from any thread. Copies
// share it. Thread-safe.
class Responder {
public:
    using Fill = std::function<void(Reply&)>;

    Responder() = default;

    // Has the request's own I/O thread fill the reply (over what the handler
    // wrote into it before it returned) and send it. The first completion
    // counts; a later one does nothing, and so does one after the server cut
    // the connection. A fill that throws ends the connection without a reply.
    // When the last copy goes without a completion, the client gets a 500.
    void Complete(Fill fill) const;

    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    friend class Deferral;
    struct Handle;
    explicit Responder(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) { }
    std::shared_ptr<Handle> handle_;
};

// One request's chance to be answered later. Whoever drives a request gives
// its handler one (Request::Later): a connection's exchange, which waits for
// the answer without holding a thread, or ServeWaiting, which blocks.
// Thread-safety: Defer on the handler's thread before it returns; Abandon
// from any thread; the rest on the driver's thread.
class Deferral {
public:
    enum class Outcome {
        Waiting,   // nothing yet
        Filled,    // the responder completed
        Dropped,   // the responder went without completing
        Abandoned, // the driver stopped waiting: the connection was cut
    };

    Deferral() = default;
    ~Deferral() { Reset(); }
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

    // The handler's side: its reply is not done when it returns, and comes
    // through the responder. At most once per request.
    Responder Defer();

    // The driver's side.
    bool Deferred() const { return state_ != nullptr; }
    Outcome Settled() const;
    // Calls settled once the outcome is known (at once when it is), on the
    // thread that settles it, which may be any. At most one per request.
    void OnSettled(std::function<void()> settled);
    // Blocks until the outcome is known.
    void Wait();
    // The driver no longer waits: a later completion does nothing.
    void Abandon();
    // Once settled: runs the fill on the reply (Filled; what it throws goes
    // to the caller), or writes the 500 (Dropped), or nothing (Abandoned).
    Outcome Finish(Reply& reply);
    // Ready for the next request; one still waiting is abandoned.
    void Reset()
    {
        if (state_)
            release();
    }

private:
    friend class Responder;
    void release();
    struct State;
    std::shared_ptr<State> state_;
};

// Serves a request built by hand on this thread: an answer that the
// handler defers is waited for, so that the reply is whole on return.
void ServeWaiting(const HandlerFunc& handler, Reply& reply, const Request& request);

} // namespace korvex::http
