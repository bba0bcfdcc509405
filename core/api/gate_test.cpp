// The request gate: the Host, the origin and the CORS fields, called
// directly through Handler() with requests built by hand.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/gate.h"
#include "core/api/testing/handler_test.h"

namespace korvex::api {
namespace {

using namespace testing;

class GateTest : public HandlerTest { };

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

} // namespace
} // namespace korvex::api
