#include "core/plugin/plugin.h"

#include <atomic>
#include <mutex>

#include "base/text.h"

namespace korvex::plugin {

base::Result Registry::Register(std::shared_ptr<Plugin> plugin)
{
    std::unique_lock lock(mu_);
    if (!plugin)
        return base::Fail("plugin cannot be nil");
    std::string name(plugin->Name());
    if (plugins_.contains(name))
        return base::Fail("plugin " + base::Quote(name) + " already registered");
    // The next listing first: once the map holds the plugin, nothing may fail
    // before the listing holds it too.
    auto order = std::make_shared<std::vector<std::shared_ptr<Plugin>>>();
    order->reserve(order_->size() + 1);
    *order = *order_;
    order->push_back(plugin);
    plugins_.emplace(std::move(name), std::move(plugin));
    order_ = std::move(order);
    return {};
}

std::shared_ptr<Plugin> Registry::Get(std::string_view name) const
{
    std::shared_lock lock(mu_);
    auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : it->second;
}

Registry::Listing Registry::List() const
{
    std::shared_lock lock(mu_);
    return order_;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

} // namespace korvex::plugin
