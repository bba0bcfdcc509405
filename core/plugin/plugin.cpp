#include "core/plugin/plugin.h"

#include <atomic>
#include <mutex>

#include "core/base/text.h"

namespace korvex::plugin {

struct Context::State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
};

Context Context::WithCancel(std::optional<Clock::time_point> deadline)
{
    Context ctx;
    ctx.state_ = std::make_shared<State>();
    ctx.state_->deadline = deadline;
    return ctx;
}

void Context::Cancel() const
{
    if (state_)
        state_->cancelled.store(true, std::memory_order_release);
}

bool Context::Done() const
{
    if (!state_)
        return false;
    if (state_->cancelled.load(std::memory_order_acquire))
        return true;
    return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Context::Clock::time_point> Context::Deadline() const
{
    return state_ ? state_->deadline : std::nullopt;
}

base::Status Registry::Register(std::shared_ptr<Plugin> plugin)
{
    std::unique_lock lock(mu);
    if (!plugin)
        return base::Fail("plugin cannot be nil");
    std::string name = plugin->Name();
    if (plugins.contains(name))
        return base::Fail("plugin " + base::Quote(name) + " already registered");
    plugins.emplace(std::move(name), plugin);
    order.push_back(std::move(plugin));
    return {};
}

std::shared_ptr<Plugin> Registry::Get(const std::string& name) const
{
    std::shared_lock lock(mu);
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Plugin>> Registry::List() const
{
    std::shared_lock lock(mu);
    std::vector<std::shared_ptr<Plugin>> out;
    out.reserve(order.size());
    out.insert(out.end(), order.begin(), order.end());
    return out;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

} // namespace korvex::plugin
