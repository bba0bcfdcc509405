#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_capture.h"
#include "core/service/fake_service_manager.h"
#include "core/service/service.h"

namespace korvex::service {
namespace {

using namespace std::chrono_literals;

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The hooks on a real server on 127.0.0.1, with an ephemeral port, and the
// log captured in a file.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest()
    {
        config_.Version = "0.1.1";
        config_.Edition = "legacy";
        config_.Registry = plugin::NewRegistry();
        server_ = api::Server::New(config_);
        auto sys = std::make_shared<fake::System>();
        handle_ = NewWrapper({"KorvexBridge", "", ""}, nullptr, std::make_unique<fake::ServiceManager>(sys),
                            std::make_unique<fake::Timer>(sys))
                     .value();
    }
    std::string logged() { return log_.Text(); }
    // Bounded waits: the server runs on its own thread.
    template<typename Ready> bool eventually(Ready ready)
    {
        for (int i = 0; i < 500 && !ready(); ++i)
            std::this_thread::sleep_for(10ms);
        return ready();
    }

    platform::log::Capture log_; // first: the server's lines from the start
    api::Config config_;
    std::shared_ptr<api::Server> server_;
    std::shared_ptr<Service> handle_;
};

TEST_F(ProgramTest, StartReturnsAtOnceAndStopEndsTheServerTask)
{
    program hooks(server_);
    ASSERT_TRUE(hooks.Start(*handle_));
    ASSERT_TRUE(eventually([&] { return server_->Port() != 0; }));
    const std::string started = " KorvexBridge started, serving http://127.0.0.1:" + std::to_string(server_->Port());
    ASSERT_TRUE(eventually([&] { return logged().ends_with(started + "\n"); })) << logged();

    // Stop returns once the server task has written its line.
    ASSERT_TRUE(hooks.Stop(*handle_));
    EXPECT_TRUE(std::regex_match(logged(), std::regex(kStamp + started + "\n" + kStamp +
                                                      " server stopped with error: http: Server closed\n" +
                                                      kStamp + " KorvexBridge stopped\n")))
        << logged();
}

TEST_F(ProgramTest, AStopBeforeTheServerListensStillEndsTheTask)
{
    {
        program hooks(server_);
        ASSERT_TRUE(hooks.Start(*handle_));
        (void)hooks.Stop(*handle_); // may find nothing to close yet
    } // the server task is joined here, so it must have ended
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

    explicit RecordingEventLog(std::shared_ptr<Events> events) : events_(std::move(events)) {}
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
TEST_F(ProgramTest, TheServicesLinesBecomeEventsOfTheirType)
{
    auto events = std::make_shared<RecordingEventLog::Events>();
    platform::log::SetSink(std::make_shared<EventLogSink>(std::make_unique<RecordingEventLog>(events)));

    program serving(server_);
    ASSERT_TRUE(serving.Start(*handle_));
    ASSERT_TRUE(eventually([&] { return events->size() == 1; }));
    const std::string port = std::to_string(server_->Port());
    {
        // A second server on the port that the first one holds.
        api::Config taken = config_;
        taken.Port = server_->Port();
        program takenPort(api::Server::New(taken));
        ASSERT_TRUE(takenPort.Start(*handle_));
        ASSERT_TRUE(eventually([&] { return events->size() == 2; }));
    }
    ASSERT_TRUE(serving.Stop(*handle_));
    platform::log::Print("nobody is signed in", platform::log::Level::Warning);
    platform::log::SetSink(nullptr);

    std::lock_guard lock(events->mu);
    const auto& got = events->list;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].Type, EventType::Information);
    EXPECT_EQ(got[0].Text, "KorvexBridge started, serving http://127.0.0.1:" + port);
    EXPECT_EQ(got[1].Type, EventType::Error);
    EXPECT_TRUE(got[1].Text.starts_with("server stopped with error: listen tcp 127.0.0.1:" + port + ": ")) << got[1].Text;
    EXPECT_EQ(got[2].Type, EventType::Information);
    EXPECT_EQ(got[2].Text, "server stopped with error: http: Server closed");
    EXPECT_EQ(got[3].Type, EventType::Information);
    EXPECT_EQ(got[3].Text, "KorvexBridge stopped");
    EXPECT_EQ(got[4].Type, EventType::Warning);
    for (const auto& event : got)
        EXPECT_TRUE(event.Id >= 1 && event.Id <= 1000) << event.Text;
    EXPECT_EQ(logged(), "");
}

// Run sends the lines to the event log while it lasts, its own failure
// included, and leaves the logger as it found it.
TEST_F(ProgramTest, RunLogsToTheEventLogAndThenNoLonger)
{
    auto events = std::make_shared<RecordingEventLog::Events>();
    EXPECT_EQ(service::Run(*handle_, std::make_unique<RecordingEventLog>(events)), 1);
    {
        std::lock_guard lock(events->mu);
        ASSERT_EQ(events->list.size(), 1u);
        EXPECT_EQ(events->list[0].Type, EventType::Error);
        EXPECT_TRUE(events->list[0].Text.starts_with("service run error: ")) << events->list[0].Text;
    }
    EXPECT_EQ(logged(), "");

    // Without an event log the line stays on the output.
    EXPECT_EQ(service::Run(*handle_, nullptr), 1);
    EXPECT_TRUE(std::regex_match(logged(), std::regex(kStamp + " service run error: .+\n"))) << logged();
    EXPECT_EQ(events->size(), 1u);
}

} // namespace
} // namespace korvex::service
