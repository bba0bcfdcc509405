// The request gate and the route table, called directly through Handler()
// with requests built by hand.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/gate.h"
#include "core/api/server.h"

namespace korvex::api {
namespace {

constexpr const char* kClinicOrigin = "https://clinic.example";

using Headers = std::vector<std::pair<std::string, std::string>>;

class GateTest : public testing::Test {
protected:
    GateTest()
    {
        Config config;
        config.Version = "0.1.1";
        config.Edition = "legacy";
        config.AllowedOrigins = {kClinicOrigin};
        server_ = Server::New(config);
        handler_ = server_->Handler();
    }

    Reply Call(std::string_view method, std::string_view target, const Headers& headers = {}, unsigned version = 11)
    {
        Request request;
        request.Message.method_string(method);
        request.Message.target(target);
        request.Message.version(version);
        for (const auto& [name, value] : headers)
            request.Message.insert(name, value);
        Reply reply;
        reply.version(version);
        handler_(reply, request);
        return reply;
    }

    static bool HasCORS(const Reply& reply)
    {
        return reply.count("Access-Control-Allow-Origin") || reply.count("Access-Control-Allow-Methods") ||
               reply.count("Access-Control-Allow-Headers");
    }

    static void ExpectPlainError(const Reply& reply, http::status status, const std::string& message)
    {
        EXPECT_EQ(reply.result(), status);
        EXPECT_EQ(reply.body(), message + "\n");
        EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
    }

    std::shared_ptr<Server> server_;
    HandlerFunc handler_;
};

bool IsHealthReply(const Reply& reply)
{
    return reply.result() == http::status::ok && reply[http::field::content_type] == "application/json" &&
           reply.body().starts_with(R"({"status":"ok","version":"0.1.1","edition":"legacy",)");
}

TEST_F(GateTest, OriginPolicy)
{
    struct Case {
        std::string origin;
        bool allowed;
    } cases[] = {
        {"http://localhost:5173", true},
        {"http://127.0.0.1:5173", true},
        {"http://localhost:5274", true},
        {"http://127.0.0.1:5274", true},
        {kClinicOrigin, true},
        {"http://localhost:1", true},
        {"http://127.0.0.1:65535", true},
        {"http://localhost:not-a-port/x", true}, // anything after the colon
        {"http://localhost", false},
        {"https://localhost:5173", false},
        {"HTTP://LOCALHOST:5173", false},
        {"http://[::1]:5173", false},
        {"null", false},
        {std::string(kClinicOrigin) + "/", false},
        {"https://CLINIC.example", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example:80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(OriginAllowed(c.origin, {kClinicOrigin}), c.allowed);
        Reply reply = Call("GET", "/health", {{"Origin", c.origin}});
        if (c.allowed) {
            EXPECT_TRUE(IsHealthReply(reply));
            EXPECT_EQ(reply["Access-Control-Allow-Origin"], c.origin);
            EXPECT_EQ(reply["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");
            EXPECT_EQ(reply["Access-Control-Allow-Headers"], "Content-Type, Authorization");
            EXPECT_EQ(reply.count("Access-Control-Allow-Credentials") + reply.count("Access-Control-Max-Age") +
                          reply.count(http::field::vary),
                      0u);
        } else {
            ExpectPlainError(reply, http::status::forbidden, "Forbidden: unauthorized origin");
            EXPECT_FALSE(HasCORS(reply));
        }
    }
}

TEST_F(GateTest, NoOriginPassesWithoutCORS)
{
    for (const Headers& headers : {Headers{}, Headers{{"Origin", ""}}}) {
        Reply reply = Call("GET", "/health", headers);
        EXPECT_TRUE(IsHealthReply(reply));
        EXPECT_FALSE(HasCORS(reply));
    }
}

TEST_F(GateTest, OnlyTheFirstOriginCounts)
{
    Reply reply = Call("GET", "/health", {{"Origin", "http://localhost:5173"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://localhost:5173");
    reply = Call("GET", "/health", {{"Origin", "https://evil.example"}, {"Origin", "http://localhost:5173"}});
    EXPECT_EQ(reply.result(), http::status::forbidden);
}

TEST_F(GateTest, Preflight)
{
    for (const char* path : {"/health", "/api/system/open-url", "/no/such/path", "//health"}) {
        SCOPED_TRACE(path);
        Reply reply =
            Call("OPTIONS", path, {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "DELETE"}});
        EXPECT_EQ(reply.result(), http::status::no_content);
        EXPECT_EQ(reply.body(), "");
        EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://localhost:5173");
        EXPECT_EQ(reply["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");

        reply = Call("OPTIONS", path);
        EXPECT_EQ(reply.result(), http::status::no_content);
        EXPECT_FALSE(HasCORS(reply));

        reply = Call("OPTIONS", path, {{"Origin", "https://evil.example"}});
        ExpectPlainError(reply, http::status::forbidden, "Forbidden: unauthorized origin");
    }
    // Only the exact method name is a preflight; "options" is routed.
    Reply reply = Call("options", "/health", {{"Origin", "http://localhost:5173"}});
    EXPECT_TRUE(IsHealthReply(reply));
    EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://localhost:5173");
}

TEST_F(GateTest, HostMustNameLoopback)
{
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8765", true},
        {"localhost", true},
        {"LocalHost:8765", true},
        {"[::1]", true},
        {"[::1]:8765", true},
        {"localhost:", true},
        {"", true},
        {"evil.example", false},
        {"evil.example:8765", false},
        {"127.0.0.1.nip.io:8765", false},
        {"localhost.evil.example", false},
        {"127.0.0.2:8765", false},
        {"0.0.0.0:8765", false},
        {"[::1]x", false},
        {"[::2]:8765", false},
        {"localhost:87a5", false},
        {"localhost:8765:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // An allowed origin does not help a foreign host, and the host check
        // comes first.
        Reply reply = Call("GET", "/health", {{"Host", c.host}, {"Origin", "https://evil.example"}});
        if (c.allowed) {
            ExpectPlainError(reply, http::status::forbidden, "Forbidden: unauthorized origin");
        } else {
            ExpectPlainError(reply, http::status::forbidden, "Forbidden: unauthorized host");
            EXPECT_FALSE(HasCORS(reply));
            reply = Call("OPTIONS", "/health", {{"Host", c.host}, {"Origin", "http://localhost:5173"}});
            ExpectPlainError(reply, http::status::forbidden, "Forbidden: unauthorized host");
        }
    }
    // No Host header at all (HTTP/1.0) passes.
    EXPECT_TRUE(IsHealthReply(Call("GET", "/health", {}, 10)));
    // An absolute-form target names the host as well.
    EXPECT_TRUE(IsHealthReply(Call("GET", "http://127.0.0.1:8765/health", {{"Host", "127.0.0.1:8765"}})));
    ExpectPlainError(Call("GET", "http://evil.example/health", {{"Host", "127.0.0.1:8765"}}), http::status::forbidden,
                     "Forbidden: unauthorized host");
}

TEST_F(GateTest, CrossSiteRequestWithoutOriginIsRefused)
{
    struct Case {
        Headers headers;
        bool allowed;
    } cases[] = {
        {{{"Sec-Fetch-Site", "cross-site"}}, false},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", ""}}, false},
        {{{"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Sec-Fetch-Site", "same-site"}}, true},
        {{{"Sec-Fetch-Site", "none"}}, true},
        // With an Origin the origin policy alone decides.
        {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", kClinicOrigin}}, true},
    };
    for (const auto& c : cases) {
        Reply reply = Call("GET", "/health", c.headers);
        if (c.allowed)
            EXPECT_TRUE(IsHealthReply(reply));
        else
            ExpectPlainError(reply, http::status::forbidden, "Forbidden: unauthorized origin");
    }
}

TEST_F(GateTest, EveryRouteIsReachedByExactPathWithAnyMethod)
{
    for (const char* path :
         {"/health", "/status", "/api/devices", "/api/devices/test-print", "/api/devices/test-barcode",
          "/api/devices/test-fingerprint", "/api/devices/test-efd", "/api/system/open-url"}) {
        SCOPED_TRACE(path);
        Reply reply = Call("GET", path);
        EXPECT_NE(reply.result(), http::status::not_found);
        EXPECT_NE(reply.result(), http::status::moved_permanently);
    }
    std::string health = Call("GET", "/health").body();
    // The uptime may tick between two calls; the rest is the same.
    auto withoutUptime = [](std::string s) { return s.erase(s.find("\"uptime_sec\"")); };
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "BREW"}) {
        Reply reply = Call(method, "/health");
        EXPECT_TRUE(IsHealthReply(reply)) << method;
        EXPECT_EQ(withoutUptime(reply.body()), withoutUptime(health));
    }
    EXPECT_EQ(withoutUptime(Call("GET", "/api/devices").body()), withoutUptime(health));
}

TEST_F(GateTest, PathsWithoutRouteAreNotFound)
{
    for (const char* path : {"/health/", "/Health", "/HEALTH", "/healthz", "/api", "/api/devices/test", "/",
                             "/api/devices/test-print/x", "/health%2F"}) {
        SCOPED_TRACE(path);
        Reply reply = Call("GET", path, {{"Origin", "http://127.0.0.1:3000"}});
        ExpectPlainError(reply, http::status::not_found, "404 page not found");
        EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://127.0.0.1:3000");
        EXPECT_EQ(reply["Access-Control-Allow-Headers"], "Content-Type, Authorization");
    }
}

TEST_F(GateTest, UncleanPathsAreRedirected)
{
    struct Case {
        std::string target;
        std::string location;
    } cases[] = {
        {"//health", "/health"},
        {"/./health", "/health"},
        {"/x/../health", "/health"},
        {"/health/.", "/health"},
        {"/../../health", "/health"},
        {"/api//devices", "/api/devices"},
        {"/api/devices/./test-efd/../test-print", "/api/devices/test-print"},
        {"/health//", "/health/"}, // the trailing slash stays
        {"/a/b/../../health/", "/health/"},
        {"health", "/health"}, // the leading slash is added
        {"/..", "/"},
        {"http://localhost:8765", "/"}, // an absolute target without path
        {"//health?x=1&y=2", "/health?x=1&y=2"},
        {"/./health?", "/health"}, // an empty query is dropped
        {"/.//\xc3\xa9", "/%C3%A9"},
        // A leading backslash would make another site of the address.
        {"/\\evil.example/.", "/%5Cevil.example"},
        {"//\\evil.example", "/%5Cevil.example"},
        {"/a/..\\b/.", "/a/..\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Reply reply = Call("GET", c.target, {{"Origin", "http://localhost:5173"}});
        EXPECT_EQ(reply.result(), http::status::moved_permanently);
        EXPECT_EQ(reply[http::field::location], c.location);
        EXPECT_EQ(reply[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://localhost:5173");
    }

    Reply get = Call("GET", "/x/../health?q=<b>&r='1'");
    EXPECT_EQ(get[http::field::location], "/health?q=<b>&r='1'");
    EXPECT_EQ(get.body(), "<a href=\"/health?q=&lt;b&gt;&amp;r=&#39;1&#39;\">Moved Permanently</a>.\n\n");

    // HEAD gets GET's reply; the body is left out on the wire, its length kept.
    Reply head = Call("HEAD", "//health");
    EXPECT_EQ(head.result(), http::status::moved_permanently);
    EXPECT_EQ(head[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(head.body(), Call("GET", "//health").body());

    Reply post = Call("POST", "//health?a=b");
    EXPECT_EQ(post.result(), http::status::moved_permanently);
    EXPECT_EQ(post[http::field::location], "/health?a=b");
    EXPECT_EQ(post.count(http::field::content_type), 0u);
    EXPECT_EQ(post.body(), "");
}

TEST_F(GateTest, ConnectIsMatchedAsItComes)
{
    EXPECT_TRUE(IsHealthReply(Call("CONNECT", "/health")));
    ExpectPlainError(Call("CONNECT", "//health"), http::status::not_found, "404 page not found");
    ExpectPlainError(Call("CONNECT", "127.0.0.1:8765"), http::status::not_found, "404 page not found");
}

TEST_F(GateTest, AsteriskTarget)
{
    struct Case {
        unsigned version;
        bool close;
    } cases[] = {{11, true}, {10, false}};
    for (const auto& c : cases) {
        Reply reply = Call("GET", "*", {{"Origin", "http://localhost:5173"}}, c.version);
        EXPECT_EQ(reply.result(), http::status::bad_request);
        EXPECT_EQ(reply.body(), "");
        EXPECT_EQ(reply[http::field::connection], c.close ? "close" : "");
        EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://localhost:5173");
    }
    // It passes the gate first.
    ExpectPlainError(Call("POST", "*", {{"Origin", "https://evil.example"}}), http::status::forbidden,
                     "Forbidden: unauthorized origin");
}

} // namespace
} // namespace korvex::api
