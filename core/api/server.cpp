#include "core/api/server.h"

#include <utility>

#include "core/api/gate.h"
#include "core/api/router.h"
#include "core/http/http_server.h"
#include "core/http/responder.h"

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
        HeadView head = ReadHead(request.Message);
        if (!Admit(config_.AllowedOrigins, reply, head))
            return;
        // Its caller has no connection to go on with meanwhile: an answer
        // that comes later is waited for here.
        http::ServeWaiting([&](Reply& r, const Request& req) { Route(endpoints_, r, req, head.Target); }, reply,
                           request);
    };
}

AdmitFunc Server::Admission() const
{
    return [this](Reply& reply, const HeadView& head) { return Admit(config_.AllowedOrigins, reply, head); };
}

HandlerFunc Server::Routes() const
{
    return [this](Reply& reply, const Request& request) { Route(endpoints_, reply, request, request.Head.Target); };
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
    // The transport reads each head once and puts it to the gate before
    // the body: what it admits goes to the route table alone.
    return serving->Serve(Routes(), Admission());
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
