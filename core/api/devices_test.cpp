#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/endpoints.h"
#include "core/api/testing/running_server.h"
#include "platform/build_info.h"
#include "plugins/clinic/clinic.h"
#include "plugins/simulator/simulator.h"

namespace korvex::api {
namespace {

using Handler = Endpoint;

// A device under any instance name whose capture returns what the test says
// and remembers what it was given.
class ScriptedDevice : public plugin::Plugin {
public:
    ScriptedDevice(std::string name, base::Expected<plugin::CaptureResult> result)
        : name(std::move(name)), result(std::move(result))
    { }

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context& ctx, const plugin::Params* params) override
    {
        ++captures;
        sawCancelled = ctx.Done();
        given = params ? std::optional<plugin::Params>(*params) : std::nullopt;
        return result;
    }
    base::Expected<bool> Detect(const plugin::Context&) override { return true; }
    std::string_view Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context&) override { return {{true, "ready", "", {}}, std::nullopt}; }
    std::string_view Type() const override { return "test/scripted"; }

    const std::string name;
    base::Expected<plugin::CaptureResult> result;
    int captures = 0;
    bool sawCancelled = false;
    std::optional<plugin::Params> given;
};

std::shared_ptr<Endpoints> ServerWith(std::vector<std::shared_ptr<plugin::Plugin>> plugins)
{
    return std::make_shared<Endpoints>(testing::TestConfig(std::move(plugins)));
}

std::shared_ptr<Endpoints> ServerWithAllDrivers()
{
    return ServerWith({clinic::NewThermalPrinter(), clinic::NewBarcodePrinter(), clinic::NewFingerprintScanner(),
                       clinic::NewEFDMachine(), simulator::New()});
}

Reply Call(const Endpoints& server, Handler handler, http::verb method = http::verb::get, std::string target = "/",
           std::string body = {})
{
    Request request{http::RequestMessage(method, target, 11, std::move(body)), plugin::Context::Background()};
    Reply reply;
    handler(server, reply, request);
    return reply;
}

// Matches text against a pattern written literally but for one <TIME> mark,
// which stands for an RFC 3339 time with its zone.
bool MatchesWithTime(const std::string& text, const std::string& pattern)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string re = std::regex_replace(pattern, special, R"(\$&)");
    std::size_t at = re.find("<TIME>");
    if (at != std::string::npos)
        re.replace(at, 6, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    return std::regex_match(text, std::regex(re));
}

struct DeviceEndpoint {
    const char* instance;
    Handler handler;
    std::string success; // the reply with the drivers of this edition, <TIME> for the print time
    std::string notFound;
    std::string failed; // the capture failed with "paper jam"
};

const std::vector<DeviceEndpoint>& DeviceEndpoints()
{
    static const std::vector<DeviceEndpoint> endpoints = {
        {"thermal-receipt-printer", &HandleTestPrint,
         R"({"data":"PRINT_SUCCESS","details":{"detail":"Printed Clinic Test Receipt at <TIME>","status":"printed"},)"
         R"("message":"Thermal receipt test print succeeded","status":"ok"})"
         "\n",
         R"({"message":"Thermal printer not found","status":"error"})"
         "\n",
         R"({"message":"Thermal receipt test print failed: paper jam","status":"error"})"
         "\n"},
        {"barcode-label-printer", &HandleTestBarcode,
         R"({"data":"LABEL_PRINT_SUCCESS","details":{"status":"printed","type":"barcode_sticker_50x30"},)"
         R"("message":"Barcode label test print succeeded","status":"ok"})"
         "\n",
         R"({"message":"Barcode printer not found","status":"error"})"
         "\n",
         R"({"message":"Barcode label test print failed: paper jam","status":"error"})"
         "\n"},
        {"digitalpersona-4500", &HandleTestFingerprint,
         R"({"details":{"confidence":"98","format":"ISO-19794-2","quality":"high","sensor":"DigitalPersona 4500"},)"
         R"("message":"Fingerprint sample scanned successfully","status":"ok"})"
         "\n",
         R"({"message":"Fingerprint reader not found","status":"error"})"
         "\n",
         R"({"message":"Fingerprint sample scan failed: paper jam","status":"error"})"
         "\n"},
        {"tra-efd-vfd", &HandleTestEFD,
         R"({"details":{"rctv_num":"KORVEX-TEST-0001","status":"signed",)"
         R"("verification_url":"https://)" KORVEX_EFD_HOST R"(/receipt/TEST0001"},)"
         R"("message":"TRA EFD fiscal signing verified","status":"ok"})"
         "\n",
         R"({"message":"TRA EFD machine not found","status":"error"})"
         "\n",
         R"({"message":"TRA EFD fiscal signing failed: paper jam","status":"error"})"
         "\n"},
    };
    return endpoints;
}

void ExpectJSONReply(const Reply& reply)
{
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply[http::field::content_type], "application/json");
}

// A device whose state the test sets.
class SwitchedDevice : public plugin::Plugin {
public:
    explicit SwitchedDevice(std::string name) : name(std::move(name)) { }

    base::Expected<plugin::CaptureResult> Capture(const plugin::Context&, const plugin::Params*) override
    {
        return base::Fail("not here");
    }
    base::Expected<bool> Detect(const plugin::Context&) override { return true; }
    std::string_view Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context&) override
    {
        std::lock_guard lock(mu);
        return {{state == "ready", state, "", {}}, std::nullopt};
    }
    std::string_view Type() const override { return "test/switched"; }
    void Set(std::string s)
    {
        std::lock_guard lock(mu);
        state = std::move(s);
    }

    const std::string name;
    std::mutex mu;
    std::string state = "ready";
};

// Within one second of uptime the health body is made once and then reused:
// a change of any one device's state, first, in the middle or last, still
// shows at once, and the others as they are.
TEST(Health, ABodyShowsEachChangeOfStateWithinTheSecond)
{
    std::vector<std::shared_ptr<SwitchedDevice>> devices = {std::make_shared<SwitchedDevice>("a"),
                                                            std::make_shared<SwitchedDevice>("b"),
                                                            std::make_shared<SwitchedDevice>("c")};
    Config config = testing::TestConfig({devices.begin(), devices.end()});
    static base::Time clock = base::Time::Now();
    config.StartTime = clock;
    Endpoints server(config);
    server.Now = [] { return clock; };

    auto expected = [&](std::int64_t uptime) {
        std::string devicesJson;
        for (const auto& d : devices) {
            devicesJson += std::string(devicesJson.empty() ? "" : ",") + R"({"name":")" + d->name +
                           R"(","type":"test/switched","connected":)" + (d->state == "ready" ? "true" : "false") +
                           R"(,"state":")" + d->state + R"("})";
        }
        return R"({"status":"ok","version":"9.8.7","edition":"legacy","os":")" + std::string(platform::TargetOS()) +
               R"(","arch":")" + std::string(platform::TargetArch()) + R"(","uptime_sec":)" + std::to_string(uptime) +
               R"(,"devices":[)" + devicesJson + "]}\n";
    };
    struct {
        int device; // -1: none changes
        const char* state;
    } steps[] = {{-1, ""},     {-1, ""},     {1, "paper-out"}, {1, "paper-out"}, {0, "offline"},
                 {2, "error"}, {0, "ready"}, {1, "ready"},     {2, "ready"},     {-1, ""}};
    for (const auto& step : steps) {
        if (step.device >= 0)
            devices[static_cast<std::size_t>(step.device)]->Set(step.state);
        SCOPED_TRACE(std::to_string(step.device) + " " + step.state);
        EXPECT_EQ(Call(server, HandleHealth).body(), expected(0));
    }
    clock = {clock.Wall + std::chrono::seconds(1), *clock.Mono + std::chrono::seconds(1)};
    EXPECT_EQ(Call(server, HandleHealth).body(), expected(1));
}

TEST(DeviceTests, SameReplyWhateverTheMethodQueryOrBody)
{
    auto server = ServerWithAllDrivers();
    for (const auto& e : DeviceEndpoints()) {
        SCOPED_TRACE(e.instance);
        for (auto method : {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_}) {
            Reply reply = Call(*server, e.handler, method, "/x?title=Other&type=other", R"({"title":"Other"})");
            ExpectJSONReply(reply);
            EXPECT_TRUE(MatchesWithTime(reply.body(), e.success)) << reply.body();
        }
    }
}

TEST(DeviceTests, DeviceNotRegistered)
{
    // Every driver but the one looked up, so that nothing else can answer.
    for (const auto& e : DeviceEndpoints()) {
        SCOPED_TRACE(e.instance);
        std::vector<std::shared_ptr<plugin::Plugin>> others = {simulator::New()};
        for (const auto& o : DeviceEndpoints())
            if (&o != &e)
                others.push_back(std::make_shared<ScriptedDevice>(o.instance, plugin::CaptureResult{}));
        auto server = ServerWith(others);
        Reply reply = Call(*server, e.handler);
        ExpectJSONReply(reply);
        EXPECT_EQ(reply.body(), e.notFound);
    }
}

TEST(DeviceTests, FailedCaptureIsAnErrorReply)
{
    for (const auto& e : DeviceEndpoints()) {
        SCOPED_TRACE(e.instance);
        auto device = std::make_shared<ScriptedDevice>(e.instance, base::Fail("paper jam"));
        auto server = ServerWith({device});
        Reply reply = Call(*server, e.handler);
        ExpectJSONReply(reply);
        EXPECT_EQ(reply.body(), e.failed);
        EXPECT_EQ(device->captures, 1);
    }
}

TEST(DeviceTests, CaptureGetsTheFixedParametersAndTheRequestContext)
{
    const std::optional<plugin::Params> none;
    const std::vector<std::optional<plugin::Params>> expected = {plugin::Params{{"title", "Clinic Test Receipt"}},
                                                                 plugin::Params{{"type", "sample_label"}}, none, none};
    for (std::size_t i = 0; i < DeviceEndpoints().size(); ++i) {
        const auto& e = DeviceEndpoints()[i];
        SCOPED_TRACE(e.instance);
        auto device = std::make_shared<ScriptedDevice>(e.instance, plugin::CaptureResult{});
        auto server = ServerWith({device});
        Request request{http::RequestMessage(http::verb::post, "/?title=x", 11, R"({"title":"x"})"),
                        plugin::Context::WithCancel()};
        request.Context.Cancel();
        Reply reply;
        e.handler(*server, reply, request);
        EXPECT_TRUE(device->sawCancelled);
        ASSERT_EQ(device->given.has_value(), expected[i].has_value());
        if (expected[i]) {
            ASSERT_EQ(device->given->size(), 1u);
            const auto& [key, value] = *expected[i]->begin();
            ASSERT_TRUE(device->given->contains(key));
            ASSERT_TRUE(device->given->at(key).IsText());
            EXPECT_EQ(device->given->at(key).Text(), value.Text());
        }
    }
}

TEST(DeviceTests, DataAndDetailsAreWrittenHTMLSafe)
{
    struct {
        const char* instance;
        Handler handler;
        plugin::CaptureResult result;
        std::string body;
    } cases[] = {
        {"thermal-receipt-printer",
         &HandleTestPrint,
         {{'<', 'b', '>', '&', 0xff, '"', '\n', 0x01, 0xe2, 0x80, 0xa8}, "text/plain", std::nullopt},
         R"({"data":"\u003cb\u003e\u0026\ufffd\"\n\u0001\u2028","details":null,)"
         R"("message":"Thermal receipt test print succeeded","status":"ok"})"
         "\n"},
        {"barcode-label-printer",
         &HandleTestBarcode,
         {{}, "text/plain", plugin::MetadataMap{{"z", "</script>"}, {"B", "&"}, {"a", "\xc3\xa9"}}},
         R"({"data":"","details":{"B":"\u0026","a":"é","z":"\u003c/script\u003e"},)"
         R"("message":"Barcode label test print succeeded","status":"ok"})"
         "\n"},
        {"tra-efd-vfd",
         &HandleTestEFD,
         {{'x'}, "text/plain", plugin::MetadataMap{}},
         R"({"details":{},"message":"TRA EFD fiscal signing verified","status":"ok"})"
         "\n"},
        {"digitalpersona-4500",
         &HandleTestFingerprint,
         {{'x'}, "", std::nullopt},
         R"({"details":null,"message":"Fingerprint sample scanned successfully","status":"ok"})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        auto server = ServerWith({std::make_shared<ScriptedDevice>(c.instance, c.result)});
        Reply reply = Call(*server, c.handler);
        ExpectJSONReply(reply);
        EXPECT_EQ(reply.body(), c.body);
    }
}

} // namespace
} // namespace korvex::api
