#include "core/service/service.h"

#include "core/base/log.h"

namespace korvex::service {

namespace {

using namespace std::chrono_literals;

class SteadyTimer final : public Timer {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void SleepUntil(std::chrono::steady_clock::time_point t) override { std::this_thread::sleep_until(t); }
};

Definition bridgeDefinition()
{
    return Definition{
        "KorvexBridge",
        "Korvex Clinic Bridge Service",
        "Background hardware integration bridge for Korvex Health Suite (X-ray, sensors, biometrics).",
    };
}

} // namespace

program::~program()
{
    if (!task.joinable())
        return;
    while (!serverDone.load()) {
        (void)server->Stop();
        std::this_thread::sleep_for(20ms);
    }
}

base::Status program::Start(Service&)
{
    task = std::jthread([this] {
        base::Error err = server->Start();
        base::log::Print("server stopped with error: " + err.Message());
        serverDone.store(true);
    });
    return {};
}

base::Status program::Stop(Service&) { return server->Stop(); }

base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<server::Server> server,
                                                    std::unique_ptr<platform::ServiceManager> manager,
                                                    std::unique_ptr<Timer> timer)
{
    return NewWrapper(bridgeDefinition(), std::make_unique<program>(std::move(server)), std::move(manager),
                      std::move(timer));
}

base::Expected<std::shared_ptr<Service>> NewService(std::shared_ptr<server::Server> server)
{
    return NewService(std::move(server), platform::NewServiceManager(), std::make_unique<SteadyTimer>());
}

base::Status Control(Service& handle, std::string_view action) { return handle.Control(action); }

bool LaunchedByServiceManager() { return platform::LaunchedByServiceManager(); }

int Run(Service& handle)
{
    if (auto ran = handle.Run(); !ran) {
        base::log::Print("service run error: " + ran.error().Message());
        return 1;
    }
    return 0;
}

} // namespace korvex::service
