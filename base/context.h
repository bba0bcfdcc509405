#pragma once

#include <chrono>
#include <memory>

namespace korvex::base {

// Carries the cancellation of one request, which the transport cancels when
// the request's client goes, and the time that request began; what runs on
// the request's behalf (a device's capture) watches it. The background
// context is never cancelled. Copies share one state. Thread-safe.
class Context {
public:
    // The background context.
    Context() = default;
    static Context Background() { return {}; }
    // A context that Cancel() ends.
    static Context WithCancel();

    // Makes this a fresh context that Cancel() ends, as WithCancel would. The
    // state is reused when no copy of this context is left, so that the
    // requests of one connection do not each make one; a copy that is still
    // held keeps the state it has.
    void Renew();

    void Cancel() const;
    // True once cancelled.
    bool Done() const;

    // The time the context was made or renewed: the one reading of the clock
    // that the operations of one request share (a device listing asks every
    // device for its status). The background context reads the clock.
    std::chrono::system_clock::time_point Now() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace korvex::base
