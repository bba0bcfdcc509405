#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/legacy/drivers.h"
#include "cmd/legacy/flags.h"
#include "cmd/legacy/tray_menu.h"
#include "base/clock.h"
#include "platform/log.h"
#include "core/channel/channel.h"
#include "core/plugin/plugin.h"
#include "core/api/server.h"
#include "core/service/service.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/launcher.h"
#include "platform/process.h"
#include "platform/tray.h"

using namespace korvex;

int main(int argc, char** argv)
{
    platform::ConnectStdStreams();

    const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());

    // The service's launch, handed to this copy in the signed-in user's session.
    if (auto address = platform::HandedOverAddress(rest)) {
        platform::OpenWithDefaultHandler(*address);
        return 0;
    }

    legacy::ParseResult parsed = legacy::ParseCommandLine(args.empty() ? "" : args[0], rest);
    if (parsed.Outcome != legacy::ParseOutcome::Run) {
        std::fwrite(parsed.Output.data(), 1, parsed.Output.size(), stderr);
        std::fflush(stderr);
        return parsed.ExitStatus;
    }
    const legacy::Options options = parsed.Values;

    if (auto checked = channel::Check(KORVEX_BUILD_CHANNEL); !checked)
        platform::log::Fatal("build channel error: " + checked.error().Message());

    auto registry = plugin::NewRegistry();
    legacy::RegisterDrivers(*registry);
    base::Time startTime = base::Time::Now();

    api::Config config{
        .Version = "0.1.1",
        .Edition = "legacy",
        .Port = options.Port,
        .Registry = registry,
        .StartTime = startTime,
        .AllowedOrigins = {KORVEX_WEB_ORIGIN},
        .Limits = {},
        .Launch = {}, // the system's default handler
    };
    std::shared_ptr<api::Server> bridge = api::Server::New(std::move(config));

    auto wrapper = service::NewService(bridge);
    if (!wrapper)
        platform::log::Fatal("service init error: " + wrapper.error().Message());
    service::Service& svc = **wrapper;

    // Started by the service manager: the service's own hooks run the server,
    // headless.
    if (service::LaunchedByServiceManager())
        return service::Run(svc);

    if (!options.Service.empty()) {
        if (auto done = service::Control(svc, options.Service); !done)
            platform::log::Fatal("service action " + options.Service + " failed: " + done.error().Message());
        std::string line = "service action " + options.Service + " succeeded\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return 0;
    }

    // Nothing more must be shown: the tray lets go of a console it was
    // started from, which could otherwise neither close nor close without
    // ending the tray.
    if (!options.NoTray)
        platform::ReleaseConsole();

    // Start returns only once serving has failed to begin or has ended; it
    // always returns an error then.
    std::promise<void> serverEnded;
    std::future<void> serverEndedFuture = serverEnded.get_future();
    std::jthread serverTask([bridge, &serverEnded] {
        base::Error err = bridge->Start();
        platform::log::Print("server error: " + err.Message(), platform::log::Level::Error);
        serverEnded.set_value();
    });

    if (options.NoTray) {
        // Headless, the server is all there is: once it is gone, a supervisor
        // must see the failure rather than an idle process.
        serverEndedFuture.wait();
        platform::EndProcess(1);
    }

    // The tray stays up whether or not the port could be opened.
    legacy::RunTray(*platform::NewTray(), options.Port);
    // Not a return, which would wait to join a server task that may still be
    // serving and tear down what it uses.
    platform::EndProcess(0);
}
