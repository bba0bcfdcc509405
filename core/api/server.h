#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "core/api/config.h"
#include "core/api/endpoints.h"
#include "core/api/transport.h"

namespace korvex::api {

// The text of the error that Start returns after Stop.

} // namespace korvex::api

namespace korvex::http {
class HttpServer; // the transport that serves the API
} // namespace korvex::http

namespace korvex::api {

// The bridge's HTTP server on the IPv4 loopback address. One per process,
// shared between the entry point and the service hooks. Start blocks while
// serving; Stop may be called from any thread, before, during or after Start.
class Server {
public:
    // Fills in what the configuration leaves out: the start time (now), an
    // empty registry, the system's default handler as the launcher.
    static std::shared_ptr<Server> New(Config config);

    // The request gate around the route table: what each request gets, for
    // a request built by hand (its head is read from its message); an
    // answer that an endpoint gives later is waited for on the caller's
    // thread. The handler refers to this server and must not outlive it.
    HandlerFunc Handler() const;
    // The request gate alone, on a request's head: what the server asks
    // before it reads a body. Refers to this server likewise.
    AdmitFunc Admission() const;
    // The route table alone, for requests that the gate let in on their
    // head as the transport read it (Request::Head). Likewise.
    HandlerFunc Routes() const;
    // Listens and serves until serving ends; always returns an error (the
    // listen error, or kErrServerClosed after Stop).
    base::Error Start();
    // Closes the listener, waits for the accept loop to end and cuts every
    // open connection at once. Does nothing before Start.
    base::Result Stop();
    // The port that the last successful Start listens on (the one the system
    // chose when the configured port is 0); 0 before.
    std::uint16_t Port() const;

private:
    explicit Server(Config config);

    const Config config_;
    // Declared after everything the handlers use: the serving machinery's
    // end waits for the handlers still running.
    const Endpoints endpoints_;
    mutable std::mutex mu_; // guards httpServer_ (which owns the listener)
    std::shared_ptr<http::HttpServer> httpServer_;
};

} // namespace korvex::api
