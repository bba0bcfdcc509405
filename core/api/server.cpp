#include "core/api/server.h"

#include <utility>

#include "core/api/gate.h"
#include "core/api/router.h"
#include "core/http/http_server.h"

namespace korvex::api {

namespace {

Config withDefaults(Config config)
{
    if (config.StartTime.IsZero())
        config.StartTime = base::Time::Now();
    if (!config.Registry)
        config.Registry = plugin::NewRegistry();
    return config;
}

} // namespace

Server::Server(Config config) : config_(withDefaults(std::move(config))), endpoints_(config_) { }

std::shared_ptr<Server> Server::New(Config config) { return std::shared_ptr<Server>(new Server(std::move(config))); }

HandlerFunc Server::Handler() const
{
    return [this](Reply& reply, const Request& request) {
        Target target = SplitTarget(request.Message.target());
        if (Admit(config_.AllowedOrigins, reply, request.Message, target))
            Route(endpoints_, reply, request, target);
    };
}

AdmitFunc Server::Admission() const
{
    return [this](Reply& reply, const RequestHead& head) {
        return Admit(config_.AllowedOrigins, reply, head, SplitTarget(head.target()));
    };
}

base::Error Server::Start()
{
    auto listened = http::HttpServer::Listen(config_.Port, config_.Limits);
    if (!listened)
        return listened.error();
    std::shared_ptr<http::HttpServer> serving = std::move(*listened);
    std::shared_ptr<http::HttpServer> previous;
    {
        std::lock_guard lock(mu_);
        previous = std::exchange(httpServer_, serving);
    }
    // The last server, if any, is let go outside the lock: its end waits
    // for its I/O threads.
    previous.reset();
    return serving->Serve(Handler(), Admission());
}

base::Result Server::Stop()
{
    std::lock_guard lock(mu_);
    if (!httpServer_)
        return {};
    return httpServer_->Close();
}

std::uint16_t Server::Port() const
{
    std::lock_guard lock(mu_);
    return httpServer_ ? httpServer_->Port() : 0;
}

} // namespace korvex::api
