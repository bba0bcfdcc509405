#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/testing/running_server.h"
#include "core/service/service.h"
#include "core/service/testing/fake_service_manager.h"
#include "platform/testing/log_capture.h"

namespace korvex::service {
namespace {

using namespace std::chrono_literals;

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The hooks on a real server on 127.0.0.1, with an ephemeral port, and the
// log captured in a file.
class ServerHooksTest : public ::testing::Test {
protected:
    ServerHooksTest() : config_(api::testing::TestConfig({}))
    {
        server_ = api::Server::New(config_);
        auto sys = std::make_shared<testing::System>();
        handle_ = NewService({"KorvexBridge", "", ""}, std::make_unique<testing::ServiceManager>(sys),
                             std::make_unique<testing::Clock>(sys))
                      .value();
    }
    std::string logged() { return log_.Text(); }
    // Bounded waits: the server runs on its own thread.
    template <typename Ready>
    bool eventually(Ready ready)
    {
        for (int i = 0; i < 500 && !ready(); ++i)
            std::this_thread::sleep_for(10ms);
        return ready();
    }

    platform::testing::LogCapture log_; // first: the server's lines from the start
    api::Config config_;
    std::shared_ptr<api::Server> server_;
    std::shared_ptr<Service> handle_;
};

TEST_F(ServerHooksTest, StartReturnsAtOnceAndStopEndsTheServerTask)
{
    ServerHooks hooks(server_, 0);
    ASSERT_TRUE(hooks.Start(*handle_));
    ASSERT_TRUE(eventually([&] { return server_->Port() != 0; }));
    const std::string started = " KorvexBridge started, serving http://127.0.0.1:" + std::to_string(server_->Port());
    ASSERT_TRUE(eventually([&] { return logged().ends_with(started + "\n"); })) << logged();

    // Stop returns once the server task has written its line.
    ASSERT_TRUE(hooks.Stop(*handle_));
    EXPECT_TRUE(std::regex_match(logged(), std::regex(kStamp + started + "\n" + kStamp +
                                                      " server stopped with error: http: Server closed\n" + kStamp +
                                                      " KorvexBridge stopped\n")))
        << logged();
}

TEST_F(ServerHooksTest, AStopBeforeTheServerListensStillEndsTheTask)
{
    {
        ServerHooks hooks(server_, 0);
        ASSERT_TRUE(hooks.Start(*handle_));
        (void)hooks.Stop(*handle_); // may find nothing to close yet
    }                               // the server task is joined here, so it must have ended
    EXPECT_TRUE(logged().find(" server stopped with error: http: Server closed\n") != std::string::npos) << logged();
}

// The Application log as a list, filled from the server's threads.
class RecordingEventLog final : public platform::EventLog {
public:
    struct Event {
        platform::EventType Type;
        std::uint32_t Id;
        std::string Text;
    };
    struct Events {
        std::mutex mu;
        std::vector<Event> list;
        std::size_t size()
        {
            std::lock_guard lock(mu);
            return list.size();
        }
    };

    explicit RecordingEventLog(std::shared_ptr<Events> events) : events_(std::move(events)) { }
    void Report(platform::EventType type, std::uint32_t id, std::string_view text) override
    {
        std::lock_guard lock(events_->mu);
        events_->list.push_back({type, id, std::string(text)});
    }

private:
    std::shared_ptr<Events> events_;
};

using platform::EventType;

// Error lines become error events, the rest information events, each with
// the line's own text and an identifier whose message shows just that text.
TEST_F(ServerHooksTest, TheServicesLinesBecomeEventsOfTheirType)
{
    auto events = std::make_shared<RecordingEventLog::Events>();
    platform::log::SetSink(std::make_shared<EventLogSink>(std::make_unique<RecordingEventLog>(events)));

    ServerHooks serving(server_, 0);
    ASSERT_TRUE(serving.Start(*handle_));
    ASSERT_EQ(events->size(), 1u); // the start returns once the server listens
    const std::string port = std::to_string(server_->Port());
    {
        // A second server on the port that the first one holds, for good.
        api::Config taken = config_;
        taken.Port = server_->Port();
        ServerHooks takenPort(api::Server::New(taken), taken.Port, {300ms, 100ms});
        auto started = takenPort.Start(*handle_);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().Is(std::errc::address_in_use)) << started.error().Message();
        ASSERT_EQ(events->size(), 3u);
    }
    ASSERT_TRUE(serving.Stop(*handle_));
    platform::log::SetSink(nullptr);

    std::lock_guard lock(events->mu);
    const auto& got = events->list;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].Type, EventType::Information);
    EXPECT_EQ(got[0].Text, "KorvexBridge started, serving http://127.0.0.1:" + port);
    EXPECT_EQ(got[1].Type, EventType::Warning);
    EXPECT_EQ(got[1].Text, "port " + port + " is in use; trying again every 100 ms for 300 ms");
    EXPECT_EQ(got[2].Type, EventType::Error);
    // Where the system keeps no owner with its sockets the holder is unknown.
    EXPECT_TRUE(
        std::regex_match(got[2].Text, std::regex("KorvexBridge cannot listen on port " + port +
                                                 ", which is in use by (another program|.+ \\(process "
                                                 "[0-9]+.*\\)); the service stops: listen tcp 127\\.0\\.0\\.1:" +
                                                 port + ": bind: .+")))
        << got[2].Text;
    EXPECT_EQ(got[3].Type, EventType::Information);
    EXPECT_EQ(got[3].Text, "server stopped with error: http: Server closed");
    EXPECT_EQ(got[4].Type, EventType::Information);
    EXPECT_EQ(got[4].Text, "KorvexBridge stopped");
    for (const auto& event : got)
        EXPECT_TRUE(event.Id >= 1 && event.Id <= 1000) << event.Text;
    EXPECT_EQ(logged(), "");
}

// A port that is let go while the start tries it again is taken, and the
// start succeeds; one that is not in use by another program is not tried
// again at all.
TEST_F(ServerHooksTest, TheStartTriesATakenPortAgainForAWhile)
{
    ServerHooks first(server_, 0);
    ASSERT_TRUE(first.Start(*handle_));
    const std::uint16_t port = server_->Port();
    api::Config same = config_;
    same.Port = port;
    ServerHooks later(api::Server::New(same), port, {20s, 50ms});
    std::jthread release([&] {
        std::this_thread::sleep_for(300ms);
        (void)first.Stop(*handle_);
    });
    ASSERT_TRUE(later.Start(*handle_));
    EXPECT_EQ(later.server->Port(), port);
    EXPECT_TRUE(logged().find(" port " + std::to_string(port) + " is in use; trying again") != std::string::npos)
        << logged();
    ASSERT_TRUE(later.Stop(*handle_));
    release.join(); // the first one's last lines are written

    api::Config invalid = config_;
    invalid.Port = 70000;
    ServerHooks never(api::Server::New(invalid), invalid.Port, {20s, 50ms});
    const auto tries = [&] {
        std::string text = logged();
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto before = tries();
    auto started = never.Start(*handle_);
    ASSERT_FALSE(started);
    EXPECT_EQ(tries(), before + 1) << logged(); // the error line alone: not tried again
    EXPECT_FALSE(started.error().Is(std::errc::address_in_use));
    EXPECT_EQ(started.error().Message(),
              "KorvexBridge cannot listen on port 70000; the service stops: listen tcp: address 70000: invalid port");
}

// Run sends the lines to the event log while it lasts, its own failure
// included, and leaves the logger as it found it.
TEST_F(ServerHooksTest, RunLogsToTheEventLogAndThenNoLonger)
{
    auto events = std::make_shared<RecordingEventLog::Events>();
    ServerHooks hooks(server_, 0);
    EXPECT_EQ(service::Run(*handle_, hooks, std::make_unique<RecordingEventLog>(events)), 1);
    {
        std::lock_guard lock(events->mu);
        ASSERT_EQ(events->list.size(), 1u);
        EXPECT_EQ(events->list[0].Type, EventType::Error);
        EXPECT_TRUE(events->list[0].Text.starts_with("service run error: ")) << events->list[0].Text;
    }
    EXPECT_EQ(logged(), "");

    // Without an event log the line stays on the output.
    EXPECT_EQ(service::Run(*handle_, hooks, nullptr), 1);
    EXPECT_TRUE(std::regex_match(logged(), std::regex(kStamp + " service run error: .+\n"))) << logged();
    EXPECT_EQ(events->size(), 1u);
}

} // namespace
} // namespace korvex::service
