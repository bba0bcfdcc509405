/*
 * Lets a reply be filled in after its handler has returned. Defer creates a state shared by the
 * driver's Deferral and the handler's Responder copies; completing, losing the last copy and
 * abandoning all go through settle, where the first one wins. The driver learns of it through
 * OnSettled or Wait, then calls Finish to run the stored fill on its own thread.
 */
#include "core/http/responder.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace korvex::http {

struct Deferral::State {
    std::mutex mu; // guards the fields below
    std::condition_variable settledWake;
    Outcome outcome = Outcome::Waiting;
    Responder::Fill fill;
    std::function<void()> onSettled;

    // The first outcome counts. The driver is told outside the lock: it may
    // take its own locks, or abandon another wait.
    void settle(Outcome how, Responder::Fill with)
    {
        std::function<void()> tell;
        {
            std::lock_guard lock(mu);
            if (outcome != Outcome::Waiting)
                return;
            outcome = how;
            fill = std::move(with);
            tell = std::move(onSettled);
        }
        settledWake.notify_all();
        if (tell)
            tell();
    }
};

// Shared by the copies of one responder: the last one to go settles what
// they never completed.
struct Responder::Handle {
    std::shared_ptr<Deferral::State> State;

    explicit Handle(std::shared_ptr<Deferral::State> state) : State(std::move(state)) { }
    // After a Complete this changes nothing, as the outcome is no longer Waiting.
    ~Handle() { State->settle(Deferral::Outcome::Dropped, {}); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

void Responder::Complete(Fill fill) const
{
    if (handle_)
        handle_->State->settle(Deferral::Outcome::Filled, std::move(fill));
}

Responder Deferral::Defer()
{
    if (state_)
        throw std::logic_error("a request's reply was deferred twice");
    state_ = std::make_shared<State>();
    return Responder(std::make_shared<Responder::Handle>(state_));
}

Deferral::Outcome Deferral::Settled() const
{
    if (!state_)
        return Outcome::Waiting;
    std::lock_guard lock(state_->mu);
    return state_->outcome;
}

void Deferral::OnSettled(std::function<void()> settled)
{
    {
        // Checking and storing under one lock leaves no gap: an earlier outcome is seen here, a
        // later one finds the callback. Defer must have come first, as state_ is not checked.
        std::lock_guard lock(state_->mu);
        if (state_->outcome == Outcome::Waiting) {
            state_->onSettled = std::move(settled);
            return;
        }
    }
    settled();
}

void Deferral::Wait()
{
    std::unique_lock lock(state_->mu);
    state_->settledWake.wait(lock, [this] { return state_->outcome != Outcome::Waiting; });
}

void Deferral::Abandon()
{
    if (state_)
        state_->settle(Outcome::Abandoned, {});
}

Deferral::Outcome Deferral::Finish(Reply& reply)
{
    Outcome outcome;
    Responder::Fill fill;
    {
        std::lock_guard lock(state_->mu);
        outcome = state_->outcome;
        fill = std::move(state_->fill);
    }
    // An empty fill leaves the reply as the handler wrote it.
    if (outcome == Outcome::Filled && fill)
        fill(reply);
    else if (outcome == Outcome::Dropped)
        WritePlainError(reply, "the reply to this request was never given", http::status::internal_server_error);
    return outcome;
}

void Deferral::release()
{
    // Settled before it is let go: responders may still hold the state, and a later Complete must
    // not find it Waiting.
    Abandon();
    state_.reset();
}

void ServeWaiting(const HandlerFunc& handler, Reply& reply, const Request& request)
{
    Deferral later;
    // The request is const, so a copy carries the pointer to this call's Deferral.
    Request served = request;
    served.Later = &later;
    handler(reply, served);
    if (!later.Deferred())
        return;
    later.Wait();
    later.Finish(reply);
}

} // namespace korvex::http
