#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cmd/legacy/drivers.h"
#include "cmd/legacy/flags.h"
#include "cmd/legacy/session_sharing.h"
#include "cmd/legacy/tray_menu.h"
#include "core/api/server.h"
#include "core/channel/channel.h"
#include "core/plugin/plugin.h"
#include "core/printing/jobs.h"
#include "core/rawport/rawport.h"
#include "core/service/service.h"
#include "platform/build_info.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/launcher.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/sockets.h"
#include "platform/spooler.h"
#include "platform/tray.h"

using namespace korvex;
using namespace std::chrono_literals;

namespace {

// The bridge's service on the system's service manager; its construction
// fails only for a definition without a name.
std::shared_ptr<service::Service> newService()
{
    auto made = service::NewService();
    if (!made)
        platform::log::Fatal("service init error: " + made.error().Message());
    return std::move(*made);
}

// One service action, reported on standard output or as a fatal line. The
// fatal line also goes to the Application log: an installer that runs the
// action shows no standard error, and its log would keep no reason.
int controlService(const std::string& action)
{
    std::shared_ptr<service::Service> svc = newService();
    if (auto done = svc->Control(action); !done) {
        std::string line = "service action " + action + " failed: " + done.error().Message();
        if (auto eventLog = platform::NewEventLog(svc->definition().Name))
            service::EventLogSink(std::move(*eventLog)).Write(platform::log::Level::Error, line);
        platform::log::Fatal(line);
    }
    std::string line = "service action " + action + " succeeded\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// The HTTP server with the five drivers; launch absent: the system's
// default handler in this session. clientDesktop tells where a client runs
// as seen from the desktop that launch opens on. The printers' roles are read once: a
// role with a queue prints through the system's spooler and shows that
// queue as its device; a role with an address prints to that network
// printer's raw port and shows what the printer says of itself. The same
// file may turn the real fingerprint reader on.
std::shared_ptr<api::Server> newBridge(std::int32_t port, api::LaunchFunc launch, api::ClientDesktopFunc clientDesktop)
{
    config::Settings settings = legacy::ReadSettings();
    std::shared_ptr<plugin::Plugin> fingerprintReader = legacy::NewFingerprintReader(settings.Fingerprint);
    auto printers = std::make_shared<printing::Jobs>(platform::NewSystemSpooler(), std::move(settings.Printers),
                                                     printing::JobsSettings{}, rawport::NewTcpRawPort());
    auto registry = plugin::NewRegistry();
    legacy::RegisterDrivers(*registry, printers, fingerprintReader);
    api::Config config{
        .Version = std::string(platform::ProductVersion()),
        .Edition = "legacy",
        .Port = port,
        .Registry = registry,
        .StartTime = base::Time::Now(),
        .AllowedOrigins = {KORVEX_WEB_ORIGIN},
        .Limits = {},
        .Launch = std::move(launch),
        .ClientDesktop = std::move(clientDesktop),
        .Printing = printers,
        .Fingerprint = fingerprintReader,
    };
    return api::Server::New(std::move(config));
}

} // namespace

int main(int argc, char** argv)
{
    platform::ConnectStdStreams();

    const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());

    // The service's launch, handed to this copy in the signed-in user's session.
    if (auto address = legacy::HandedOverAddress(rest)) {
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

    // The run mode is decided before anything that only a run needs is
    // built: a service action touches the service manager alone.
    const bool asService = platform::LaunchedByServiceManager();
    if (!asService && !options.Service.empty())
        return controlService(options.Service);

    // Started by the service manager: the service's own hooks run the server,
    // headless, and its launches reach the user signed in at the console.
    std::shared_ptr<api::Server> bridge =
        asService ? newBridge(options.Port, platform::OpenInConsoleUserSession, platform::ClientOnConsoleUserDesktop)
                  : newBridge(options.Port, {}, {});
    if (asService) {
        service::ServerHooks hooks(bridge, options.Port);
        return service::Run(*newService(), hooks);
    }

    // The tray is single in its sign-in session: a later start (the
    // Start-menu shortcut, clicked by someone who cannot find the icon)
    // shows the running copy's status page and ends.
    std::unique_ptr<platform::SessionInstance> instance;
    if (!options.NoTray) {
        instance = platform::ClaimSessionInstance(legacy::kTrayInstanceName);
        if (!instance->First())
            return legacy::DeferToFirstCopy(*instance);
        // Nothing more must be shown: the tray lets go of a console it was
        // started from, which could otherwise neither close nor close
        // without ending the tray.
        platform::ReleaseConsole();
    }

    // Start returns only once serving has failed to begin or has ended; it
    // always returns an error then.
    std::promise<base::Error> serverEnded;
    std::shared_future<base::Error> serverEndedFuture = serverEnded.get_future().share();
    std::jthread serverTask([bridge, &serverEnded, announce = instance.get()] {
        base::Error err = bridge->Start();
        platform::log::Print("server error: " + err.Message(), platform::log::Level::Error);
        if (announce)
            announce->Announce(platform::kInstanceNotServing);
        serverEnded.set_value(std::move(err));
    });

    if (options.NoTray) {
        // Headless, the server is all there is: once it is gone, a supervisor
        // must see the failure rather than an idle process.
        serverEndedFuture.wait();
        platform::EndProcess(1);
    }

    // The listen is decided at once. The tray stays up whether or not the
    // port could be opened; when it could not, its entry tells the user why
    // (another user's bridge may hold it).
    while (bridge->Port() == 0 && serverEndedFuture.wait_for(10ms) == std::future_status::timeout) {
    }
    std::optional<legacy::TrayNotice> notice;
    if (std::uint16_t serving = bridge->Port()) {
        instance->Announce(serving);
    } else {
        const base::Error& err = serverEndedFuture.get();
        std::optional<platform::PortHolder> holder;
        if (platform::IsAddressInUse(err.Code()) && options.Port > 0 && options.Port < 65536)
            holder = platform::ListenerOf(static_cast<std::uint16_t>(options.Port));
        notice = legacy::ListenFailureNotice(options.Port, err, holder, platform::OwnSession());
    }
    legacy::RunTray(*platform::NewTray(), options.Port, std::move(notice));
    // Not a return, which would wait to join a server task that may still be
    // serving and tear down what it uses.
    platform::EndProcess(0);
}
