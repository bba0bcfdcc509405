#pragma once

// A blocking client and a server on a thread of its own, for the tests that
// go over real sockets on 127.0.0.1.

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/api/server.h"

namespace korvex::api::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto kTimeout = 5s;

// A blocking client with a time limit on every read.
class Client {
public:
    explicit Client(std::uint16_t port)
    {
        error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        connected = !ec;
    }

    void Send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

    // Sends unit over and over, up to limit bytes, until the server answers
    // or stops taking them.
    void Flood(std::string_view unit, std::size_t limit)
    {
        std::string block;
        while (block.size() < 64 * 1024)
            block.append(unit);
        for (std::size_t sent = 0; sent < limit; sent += block.size()) {
            error_code ec;
            asio::write(socket, asio::buffer(block), ec);
            if (ec || socket.available(ec) > 0)
                return;
        }
    }

    // Reads what is there; false at the end of the stream or after the time
    // limit.
    bool ReadMore()
    {
        std::array<char, 16384> buf;
        std::optional<error_code> result;
        std::size_t n = 0;
        socket.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t k) {
            result = ec;
            n = k;
        });
        ioc.restart();
        ioc.run_for(timeout);
        if (!result) {
            timedOut = true;
            socket.cancel();
            ioc.restart();
            ioc.run();
            return false;
        }
        if (*result) {
            closed = true;
            return false;
        }
        data.append(buf.data(), n);
        return true;
    }

    // One whole reply off the front of what was read: its header and its
    // Content-Length worth of body (none for a HEAD request).
    std::optional<std::string> ReadReply(bool head = false)
    {
        for (;;) {
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                auto cl = data.substr(0, end).find("\r\nContent-Length: ");
                if (cl != std::string::npos && !head)
                    length = std::stoul(data.substr(cl + 18));
                if (data.size() >= end + 4 + length) {
                    std::string reply = data.substr(0, end + 4 + length);
                    data.erase(0, reply.size());
                    return reply;
                }
            }
            if (!ReadMore())
                return std::nullopt;
        }
    }

    // True when the server ends the stream within the time limit.
    bool WaitClosed()
    {
        while (ReadMore()) {
        }
        return closed;
    }

    asio::io_context ioc;
    tcp::socket socket{ioc};
    std::chrono::milliseconds timeout = kTimeout; // for each read
    bool connected = false;
    bool closed = false;
    bool timedOut = false;
    std::string data;
};

inline std::string HeaderOf(const std::string& reply, const std::string& name)
{
    auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > reply.find("\r\n\r\n"))
        return {};
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

inline std::string BodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

inline std::uint16_t FreePort()
{
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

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

inline std::shared_ptr<Server> NewServer(std::int32_t port = 0,
                                         std::shared_ptr<plugin::Plugin> device = std::make_shared<Device>(),
                                         const http::Limits& limits = {})
{
    Config config;
    config.Version = "0.1.1";
    config.Edition = "legacy";
    config.Port = port;
    config.Registry = plugin::NewRegistry();
    EXPECT_TRUE(config.Registry->Register(std::move(device)));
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

} // namespace korvex::api::test
