#pragma once

#include <memory>

#include "cmd/legacy/drivers.h"
#include "core/api/server.h"
#include "core/plugin/plugin.h"
#include "platform/build_info.h"
#include "tests/fuzz/fake_launcher.h"

namespace korvex::fuzz {

// The server as the program builds it: the five drivers and the hosted
// clinic application's origin. Made once per fuzzing process.
inline api::Server& Bridge()
{
    static std::shared_ptr<api::Server> srv = [] {
        auto registry = plugin::NewRegistry();
        legacy::RegisterDrivers(*registry);
        api::Config config;
        config.Version = std::string(platform::ProductVersion());
        config.Edition = "legacy";
        config.Port = 0;
        config.Registry = registry;
        config.AllowedOrigins = {"https://clinic.korvex.example"};
        config.Launch = Launch;
        return api::Server::New(config);
    }();
    return *srv;
}

} // namespace korvex::fuzz
