#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/http/limits.h"
#include "core/plugin/plugin.h"
#include "platform/launcher.h"

namespace korvex::printing {
class Jobs;
}

namespace korvex::api {

// Hands a web address to the browser, as one unchanged argument.
using LaunchFunc = std::function<void(std::string_view url)>;

// Where the client of a connection runs, seen from the desktop that the
// launches open on.
using ClientDesktopFunc = std::function<platform::ClientDesktop(const platform::AcceptedConnection& connection)>;

struct Config {
    std::string Version;
    std::string Edition;
    std::int32_t Port = 0;
    std::shared_ptr<plugin::Registry> Registry; // absent: an empty one
    base::Time StartTime;                       // zero: the time the server is made
    std::vector<std::string> AllowedOrigins;
    http::Limits Limits;                      // what one client is allowed
    LaunchFunc Launch;                        // absent: the system's default handler
    ClientDesktopFunc ClientDesktop;          // absent: seen from this process's own desktop
    std::shared_ptr<printing::Jobs> Printing; // absent: every print request is refused
    // The real fingerprint reader (also in the registry); absent: captures
    // are refused as not configured, and the device test uses the simulated one.
    std::shared_ptr<plugin::Plugin> Fingerprint;
};

} // namespace korvex::api
