#pragma once

// A server on a thread of its own and what it is made from, for the tests
// that go over real sockets on 127.0.0.1 (with the transport's blocking
// client) and for those that call the handler directly.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/server.h"
#include "core/http/testing/blocking_client.h"

namespace korvex::api::testing {

// The transport's blocking client, with its names for Asio.
using namespace http::testing;

class Device : public plugin::Plugin {
public:
    base::Expected<plugin::CaptureResult> Capture(const plugin::Context&, const plugin::Params*) override
    {
        return plugin::CaptureResult{};
    }
    base::Expected<bool> Detect(const plugin::Context&) override { return true; }
    std::string_view Name() const override { return "fake-device"; }
    plugin::StatusReport Status(const plugin::Context&) override { return {{true, "ready", "", {}}, std::nullopt}; }
    std::string_view Type() const override { return "test/simulator"; }
};

// A device whose status the test sets.
class SettableDevice : public Device {
public:
    plugin::StatusReport Status(const plugin::Context&) override
    {
        std::lock_guard lock(mu_);
        return {{connected_, state_, "", {}}, std::nullopt};
    }
    void Set(bool c, std::string s)
    {
        std::lock_guard lock(mu_);
        connected_ = c;
        state_ = std::move(s);
    }

private:
    std::mutex mu_;
    bool connected_ = true;
    std::string state_ = "ready";
};

// A device whose Status blocks until the test releases it, whatever the
// request's context says.
class BlockingDevice : public Device {
public:
    plugin::StatusReport Status(const plugin::Context& ctx) override
    {
        std::unique_lock lock(mu_);
        ++entered_;
        seen_ = ctx;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        return Device::Status(ctx);
    }
    bool WaitEntered(int calls = 1)
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kTimeout, [&] { return entered_ >= calls; });
    }
    void Release()
    {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    bool Blocked()
    {
        std::lock_guard lock(mu_);
        return entered_ > 0 && !released_;
    }
    bool ContextDone()
    {
        std::lock_guard lock(mu_);
        return seen_.Done();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool released_ = false;
    plugin::Context seen_;
};

// Start on a thread of its own, as the entry point runs it.
class Running {
public:
    explicit Running(std::shared_ptr<Server> s) : server(std::move(s))
    {
        std::promise<base::Error> done;
        result = done.get_future();
        thread = std::jthread([srv = server, done = std::move(done)]() mutable { done.set_value(srv->Start()); });
    }
    ~Running() { (void)server->Stop(); }

    // The port once the server listens (on the given one, when fixed).
    std::uint16_t WaitListening(std::uint16_t fixed = 0)
    {
        for (auto until = std::chrono::steady_clock::now() + kTimeout; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(2ms)) {
            if (result.wait_for(0s) == std::future_status::ready)
                return 0;
            std::uint16_t port = server->Port();
            if (port != 0 && (fixed == 0 || port == fixed) && Client(port).connected)
                return port;
        }
        return 0;
    }

    std::optional<std::string> WaitEnded()
    {
        if (result.wait_for(kTimeout) != std::future_status::ready)
            return std::nullopt;
        return result.get().Message();
    }

    std::shared_ptr<Server> server;
    std::future<base::Error> result;
    std::jthread thread;
};

// What a test server is made from: the version and edition that the tests
// read in replies (a version of the tests' own, not the product's), and the
// devices (one that is always ready unless the test names its own).
inline Config TestConfig(std::vector<std::shared_ptr<plugin::Plugin>> devices = {std::make_shared<Device>()})
{
    Config config;
    config.Version = "9.8.7";
    config.Edition = "legacy";
    config.Registry = plugin::NewRegistry();
    for (auto& device : devices)
        EXPECT_TRUE(config.Registry->Register(std::move(device)));
    return config;
}

inline std::shared_ptr<Server> NewServer(std::int32_t port = 0,
                                         std::shared_ptr<plugin::Plugin> device = std::make_shared<Device>(),
                                         const http::Limits& limits = {})
{
    Config config = TestConfig({std::move(device)});
    config.Port = port;
    config.Limits = limits;
    return Server::New(config);
}

inline std::string Get(std::string_view path, std::string_view extra = "")
{
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

inline bool Serves(std::uint16_t port)
{
    Client c(port);
    if (!c.connected)
        return false;
    c.Send(Get("/health"));
    auto reply = c.ReadReply();
    return reply && reply->starts_with("HTTP/1.1 200 OK\r\n");
}

} // namespace korvex::api::testing
