#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/server/server.h"

namespace korvex::service {

class Service; // the service handle, defined with the wrapper

// The hooks that start and stop the bridge's server when it runs as a
// service.
struct program {
    std::shared_ptr<server::Server> server;

    // Starts the server on a background thread and returns at once.
    base::Status Start(Service& handle);
    // Closes the server.
    base::Status Stop(Service& handle);
};

// Builds the service definition and the wrapper around the server.
// Error: "failed to create service wrapper: %w".
base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<server::Server> server);

// Performs one control action ("install", "uninstall", "start", "stop",
// "restart"); every failure comes back as "Failed to %s %v: %v".
base::Status Control(Service& handle, std::string_view action);

// True when the service manager launched this process.
bool LaunchedByServiceManager();

// Runs the service under the service manager until it is stopped; returns
// the process's exit status.
int Run(Service& handle);

} // namespace korvex::service
