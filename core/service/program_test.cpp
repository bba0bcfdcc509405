#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/service/fake_service_manager.h"
#include "core/service/service.h"

namespace korvex::service {
namespace {

using namespace std::chrono_literals;

// The hooks on a real server on 127.0.0.1, with an ephemeral port, and the
// log captured in a file.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest()
    {
        log = std::tmpfile();
        base::log::SetOutput(log);
        server::Config config;
        config.Version = "0.1.1";
        config.Edition = "legacy";
        config.Registry = plugin::NewRegistry();
        server = server::Server::New(config);
        auto sys = std::make_shared<fake::System>();
        handle = NewWrapper({"KorvexBridge", "", ""}, nullptr, std::make_unique<fake::ServiceManager>(sys),
                            std::make_unique<fake::Timer>(sys))
                     .value();
    }
    ~ProgramTest() override
    {
        base::log::SetOutput(nullptr);
        std::fclose(log);
    }

    std::string logged()
    {
        std::fflush(log);
        std::rewind(log);
        std::string text;
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;)
            text.append(buf, n);
        return text;
    }
    // Bounded waits: the server runs on its own thread.
    template<typename Ready> bool eventually(Ready ready)
    {
        for (int i = 0; i < 500 && !ready(); ++i)
            std::this_thread::sleep_for(10ms);
        return ready();
    }

    std::FILE* log = nullptr;
    std::shared_ptr<server::Server> server;
    std::shared_ptr<Service> handle;
};

TEST_F(ProgramTest, StartReturnsAtOnceAndStopEndsTheServerTask)
{
    program hooks(server);
    ASSERT_TRUE(hooks.Start(*handle));
    ASSERT_TRUE(eventually([&] { return server->Port() != 0; }));
    EXPECT_EQ(logged(), "");

    ASSERT_TRUE(hooks.Stop(*handle));
    EXPECT_TRUE(eventually([&] { return logged().ends_with(" server stopped with error: http: Server closed\n"); }))
        << logged();
}

TEST_F(ProgramTest, AStopBeforeTheServerListensStillEndsTheTask)
{
    {
        program hooks(server);
        ASSERT_TRUE(hooks.Start(*handle));
        (void)hooks.Stop(*handle); // may find nothing to close yet
    } // the server task is joined here, so it must have ended
    EXPECT_TRUE(logged().ends_with(" server stopped with error: http: Server closed\n")) << logged();
}

} // namespace
} // namespace korvex::service
