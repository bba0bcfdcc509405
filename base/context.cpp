#include "base/context.h"

#include <atomic>

namespace korvex::base {

struct Context::State {
    std::atomic<bool> cancelled{false};
    std::chrono::system_clock::time_point began = std::chrono::system_clock::now();
};

Context Context::WithCancel()
{
    Context ctx;
    ctx.state_ = std::make_shared<State>();
    return ctx;
}

void Context::Renew()
{
    if (state_ && state_.use_count() == 1) {
        state_->cancelled.store(false, std::memory_order_relaxed);
        state_->began = std::chrono::system_clock::now();
    } else {
        state_ = std::make_shared<State>();
    }
}

void Context::Cancel() const
{
    if (state_)
        state_->cancelled.store(true, std::memory_order_release);
}

bool Context::Done() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

std::chrono::system_clock::time_point Context::Now() const
{
    return state_ ? state_->began : std::chrono::system_clock::now();
}

} // namespace korvex::base
