#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/plugin/plugin.h"

namespace korvex::plugin {
namespace {

using namespace std::chrono_literals;

class StubPlugin : public Plugin {
public:
    explicit StubPlugin(std::string name) : name_(std::move(name)) { }

    base::Expected<CaptureResult> Capture(const Context&, const Params*) override { return CaptureResult{}; }
    base::Expected<bool> Detect(const Context&) override { return true; }
    std::string_view Name() const override { return name_; }
    StatusReport Status(const Context&) override { return {}; }
    std::string_view Type() const override { return "test/stub"; }

private:
    std::string name_;
};

std::shared_ptr<Plugin> stub(std::string name) { return std::make_shared<StubPlugin>(std::move(name)); }

TEST(Registry, NewRegistryIsEmpty)
{
    auto registry = NewRegistry();
    EXPECT_TRUE(registry->List()->empty());
    EXPECT_EQ(registry->Get(""), nullptr);
    EXPECT_EQ(registry->Get("fake-device"), nullptr);
}

TEST(Registry, GetAndListHandOutTheRegisteredObjects)
{
    auto registry = NewRegistry();
    std::vector<std::shared_ptr<Plugin>> plugins;
    for (const char* name : {"thermal-receipt-printer", "barcode-label-printer", "digitalpersona-4500", "tra-efd-vfd",
                             "fake-device", ""}) {
        plugins.push_back(stub(name));
        ASSERT_TRUE(registry->Register(plugins.back()).has_value()) << name;
    }
    for (const auto& p : plugins)
        EXPECT_EQ(registry->Get(p->Name()), p) << p->Name();

    auto listed = registry->List();
    EXPECT_EQ(listed->size(), plugins.size());
    EXPECT_EQ(std::set(listed->begin(), listed->end()), std::set(plugins.begin(), plugins.end()));

    // Keys compare byte for byte.
    for (const char* other : {"Fake-device", "FAKE-DEVICE", "fake-device ", "fake"})
        EXPECT_EQ(registry->Get(other), nullptr) << other;
}

TEST(Registry, RefusesADuplicateNameAndKeepsTheFirst)
{
    const std::pair<std::string, std::string> cases[] = {
        {"fake-device", R"(plugin "fake-device" already registered)"},
        {"", R"(plugin "" already registered)"},
        {"say \"hi\"", R"(plugin "say \"hi\"" already registered)"},
        {"C:\\dev", R"(plugin "C:\\dev" already registered)"},
        {"tab\there\n", R"(plugin "tab\there\n" already registered)"},
    };
    for (const auto& [name, message] : cases) {
        auto registry = NewRegistry();
        auto first = stub(name);
        ASSERT_TRUE(registry->Register(first).has_value());
        ASSERT_TRUE(registry->Register(stub("other")).has_value());

        auto result = registry->Register(stub(name));
        ASSERT_FALSE(result.has_value()) << message;
        EXPECT_EQ(result.error().Message(), message);
        EXPECT_EQ(registry->Get(name), first);
        EXPECT_EQ(registry->List()->size(), 2u);
    }
}

TEST(Registry, RefusesANullPlugin)
{
    auto registry = NewRegistry();
    ASSERT_TRUE(registry->Register(stub("fake-device")).has_value());
    auto result = registry->Register(nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "plugin cannot be nil");
    EXPECT_EQ(registry->List()->size(), 1u);
}

TEST(Registry, ListIsASnapshot)
{
    auto registry = NewRegistry();
    ASSERT_TRUE(registry->Register(stub("a")).has_value());
    auto before = registry->List();
    ASSERT_TRUE(registry->Register(stub("b")).has_value());
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0]->Name(), "a");
    EXPECT_EQ(registry->List()->size(), 2u);
}

// A plugin whose Name blocks until released, so that a test can hold a
// Register in the middle of its locked section; or throws.
class GatedPlugin : public StubPlugin {
public:
    using StubPlugin::StubPlugin;

    std::string_view Name() const override
    {
        if (throws)
            throw std::runtime_error("no name");
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        return StubPlugin::Name();
    }
    void WaitEntered()
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void Release()
    {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

    bool throws = false;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable bool entered_ = false;
    bool released_ = false;
};

TEST(Registry, ReadersWaitWhileRegisterHoldsTheLock)
{
    auto registry = NewRegistry();
    auto gated = std::make_shared<GatedPlugin>("slow");
    std::jthread writer([&] { EXPECT_TRUE(registry->Register(gated).has_value()); });
    gated->WaitEntered();

    std::atomic<bool> listed{false};
    std::size_t seen = 0;
    std::jthread reader([&] {
        seen = registry->List()->size();
        listed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(listed) << "List ran while Register held the lock";
    gated->Release();
    writer.join();
    reader.join();
    EXPECT_EQ(seen, 1u);
}

TEST(Registry, ReleasesTheLockWhenNameThrows)
{
    auto registry = NewRegistry();
    auto thrower = std::make_shared<GatedPlugin>("x");
    thrower->throws = true;
    EXPECT_THROW((void)registry->Register(thrower), std::runtime_error);
    EXPECT_TRUE(registry->List()->empty());
    EXPECT_TRUE(registry->Register(stub("x")).has_value());
}

TEST(Registry, ConcurrentReadersSeeConsistentSnapshotsWhileAWriterRegisters)
{
    constexpr int kPlugins = 300;
    auto registry = NewRegistry();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                std::size_t last = 0;
                while (!done) {
                    auto snapshot = registry->List();
                    std::set<std::string> names;
                    for (const auto& p : *snapshot)
                        if (!names.insert(std::string(p->Name())).second || registry->Get(p->Name()) != p)
                            ++failures;
                    if (snapshot->size() < last)
                        ++failures;
                    last = snapshot->size();
                }
            });
        for (int i = 0; i < kPlugins; ++i)
            EXPECT_TRUE(registry->Register(stub("device-" + std::to_string(i))).has_value());
        done = true;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(registry->List()->size(), static_cast<std::size_t>(kPlugins));
}

} // namespace
} // namespace korvex::plugin
