#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/endpoints.h"
#include "core/api/status.h"
#include "core/api/testing/running_server.h"
#include "platform/build_info.h"
#include "plugins/clinic/clinic.h"
#include "plugins/simulator/simulator.h"

namespace korvex::api {
namespace {

// A device that reports whatever names it is given.
class NamedDevice : public plugin::Plugin {
public:
    NamedDevice(std::string name, std::string type, std::string state)
        : name(std::move(name)), type(std::move(type)), state(std::move(state))
    { }
    base::Expected<plugin::CaptureResult> Capture(const plugin::Context&, const plugin::Params*) override
    {
        return plugin::CaptureResult{};
    }
    base::Expected<bool> Detect(const plugin::Context&) override { return true; }
    std::string_view Name() const override { return name; }
    plugin::StatusReport Status(const plugin::Context&) override { return {{false, state, "", {}}, std::nullopt}; }
    std::string_view Type() const override { return type; }

private:
    const std::string name, type, state;
};

std::shared_ptr<Endpoints> ServerWith(std::vector<std::shared_ptr<plugin::Plugin>> plugins,
                                      std::string version = "9.8.7",
                                      std::chrono::milliseconds age = std::chrono::milliseconds(0))
{
    Config config = testing::TestConfig(std::move(plugins));
    config.Version = std::move(version);
    config.StartTime = base::Time::Now();
    config.StartTime.Wall -= age;
    *config.StartTime.Mono -= age;
    return std::make_shared<Endpoints>(config);
}

Reply Get(const Endpoints& server, http::verb method = http::verb::get)
{
    Request request{http::RequestMessage(method, "/status", 11), plugin::Context::Background()};
    Reply reply;
    HandleStatus(server, reply, request);
    return reply;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string Row(const std::string& name, const std::string& type, const std::string& state)
{
    return "<tr><td>" + name + "</td><td>" + type + "</td><td><span class=\"badge badge-ok\">" + state +
           "</span></td></tr>";
}

const std::string kEmptyRow = R"(<tr><td colspan="3">No hardware devices configured</td></tr>)";

TEST(StatusPage, HeaderAndEmptyRegistry)
{
    auto server = ServerWith({}, "9.8.7", std::chrono::milliseconds(59500));
    Reply reply = Get(*server);
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply[http::field::content_type], "text/html; charset=utf-8");
    const std::string& page = reply.body();
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    for (std::string part : {
             std::string(R"(<meta charset="utf-8">)"),
             std::string("<title>Korvex Health System - Status</title>"),
             std::string("<h1>Korvex Health System Service</h1>"),
             std::string("<p><strong>Version:</strong> 9.8.7 (legacy edition)</p>"),
             "<p><strong>Platform:</strong> " + std::string(platform::TargetOS()) + " / " +
                 std::string(platform::TargetArch()) + "</p>",
             std::string("<p><strong>Uptime:</strong> 59s</p>"),
             std::string("<h2>Connected Devices</h2>"),
             std::string("<tr><th>Device</th><th>Type</th><th>Status</th></tr>"),
             std::string(".badge-ok { background: #e6f4ea; color: #137333; }"),
         }) {
        EXPECT_EQ(Count(page, part), 1u) << part;
    }
    EXPECT_EQ(Count(page, kEmptyRow), 1u);
    EXPECT_EQ(Count(page, "<tr>"), 2u); // the head row and the empty row
    EXPECT_EQ(Count(page, "badge badge-ok"), 0u);
    EXPECT_EQ(Count(page, "{{"), 0u);
}

TEST(StatusPage, OneRowPerDeviceAnyMethod)
{
    auto server = ServerWith({clinic::NewThermalPrinter(), clinic::NewBarcodePrinter(), clinic::NewFingerprintScanner(),
                              clinic::NewEFDMachine(), simulator::New()});
    Reply get = Get(*server);
    const std::string& page = get.body();
    for (auto [name, type] : {std::pair{"thermal-receipt-printer", "printer/thermal"},
                              {"barcode-label-printer", "printer/barcode"},
                              {"digitalpersona-4500", "biometric/fingerprint"},
                              {"tra-efd-vfd", "fiscal/efd"},
                              {"fake-device", "test/simulator"}}) {
        EXPECT_EQ(Count(page, Row(name, type, "ready")), 1u) << name;
    }
    EXPECT_EQ(Count(page, "<span class=\"badge badge-ok\">"), 5u);
    EXPECT_EQ(Count(page, kEmptyRow), 0u);
    EXPECT_EQ(Count(page, "<p><strong>Uptime:</strong> 0s</p>"), 1u);

    Reply post = Get(*server, http::verb::post);
    EXPECT_EQ(post[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(post.body(), page);
}

// A printer waiting for a person stands out from the ready devices beside
// it; the page is still a snapshot, with no script.
TEST(StatusPage, StatesThatNeedAPersonHaveTheirOwnBadge)
{
    const char* attention[] = {"unreachable", "unreadable", "cover-open", "paper-out",     "ribbon-out",
                               "error",       "paused",     "offline",    "paper-near-end"};
    std::vector<std::shared_ptr<plugin::Plugin>> devices{simulator::New(),
                                                         std::make_shared<NamedDevice>("p", "t", "ready")};
    for (const char* state : attention)
        devices.push_back(std::make_shared<NamedDevice>(state, "printer/thermal", state));
    auto server = ServerWith(devices);
    const std::string page = Get(*server).body();
    for (const char* state : attention)
        EXPECT_EQ(Count(page, "<tr><td>" + std::string(state) +
                                  "</td><td>printer/thermal</td><td><span class=\"badge badge-attention\">" + state +
                                  "</span></td></tr>"),
                  1u)
            << state;
    EXPECT_EQ(Count(page, Row("p", "t", "ready")), 1u);
    EXPECT_EQ(Count(page, Row("fake-device", "test/simulator", "ready")), 1u);
    EXPECT_EQ(Count(page, "badge-attention\""), std::size(attention));
    EXPECT_EQ(Count(page, ".badge-attention { background: #fce8e6; color: #a50e0e; font-weight: bold; }"), 1u);
    EXPECT_EQ(Count(page, "<script"), 0u);
}

TEST(StatusPage, ValuesAreWrittenAsText)
{
    // A state the page does not know keeps the usual badge, whatever it says.
    auto server = ServerWith(
        {std::make_shared<NamedDevice>(std::string("<b>\"A&B\" 'c'+{{Version}}") + '\0' + "z", "x/<i>", "not ready")},
        "1.0<script>&#39;");
    Reply reply = Get(*server);
    const std::string& page = reply.body();
    EXPECT_EQ(Count(page, Row("&lt;b&gt;&#34;A&amp;B&#34; &#39;c&#39;&#43;{{Version}}\xEF\xBF\xBDz", "x/&lt;i&gt;",
                              "not ready")),
              1u)
        << page;
    EXPECT_EQ(Count(page, "<strong>Version:</strong> 1.0&lt;script&gt;&amp;#39; (legacy edition)"), 1u);
    EXPECT_EQ(Count(page, "<script>"), 0u);
}

TEST(StatusPage, BrokenTemplateIsA500)
{
    StatusPageData data;
    data.Version = "9.8.7";
    for (std::string text :
         {std::string("<p>{{#Devices}}{{Name}}</p>"), std::string("{{Version"),
          std::string(kStatusTemplate).erase(std::string(kStatusTemplate).find("{{/Devices}}"), 12)}) {
        SCOPED_TRACE(text.substr(0, 40));
        Reply reply;
        reply.set(http::field::content_length, "12");
        RenderStatusPage(text, data, reply);
        EXPECT_EQ(reply.result(), http::status::internal_server_error);
        EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(reply.count(http::field::content_length), 0u);
        EXPECT_EQ(reply.body().rfind("template error: status: ", 0), 0u) << reply.body();
        EXPECT_GT(reply.body().size(), std::string("template error: status: \n").size());
        EXPECT_EQ(reply.body().back(), '\n');
        EXPECT_EQ(Count(reply.body(), "\n"), 1u);
    }
}

} // namespace
} // namespace korvex::api
