// The route table: every route by its exact path, paths without a route,
// unclean paths redirected, CONNECT and the "*" target, called directly
// through Handler() with requests built by hand.

#include <string>

#include <gtest/gtest.h>

#include "core/api/testing/handler_test.h"

namespace korvex::api {
namespace {

using namespace testing;

// Pins down what the route table makes of a path: an endpoint, a redirect, a plain 404, or the
// empty 400 for "*". Each test hands a method and a target to Call and examines the Reply object,
// so status, header fields and body are checked before any wire format comes into it. Cases that
// send an Origin also check that the cross-origin fields are on replies no endpoint wrote.
class RouterTest : public HandlerTest { };

TEST_F(RouterTest, EveryRouteIsReachedByExactPathWithAnyMethod)
{
    // Only 404 and 301 would mean that the path missed its row. A route may refuse GET with a
    // status of its own, such as 405, and still passes here.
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
        // The one-argument erase cuts from the uptime key to the end of the string, so the device
        // list behind it is not compared. The key must be there: without it find gives npos and
        // erase throws.
        EXPECT_EQ(withoutUptime(reply.body()), withoutUptime(health));
    }
    EXPECT_EQ(withoutUptime(Call("GET", "/api/devices").body()), withoutUptime(health));
}

TEST_F(RouterTest, PathsWithoutRouteAreNotFound)
{
    // Matching is by the whole path and by case, never by prefix. "/health/" is already clean,
    // since a trailing slash stays, so it ends in 404 and not in a redirect to "/health".
    for (const char* path : {"/health/", "/Health", "/HEALTH", "/healthz", "/api", "/api/devices/test", "/",
                             "/api/devices/test-print/x", "/health%2F"}) {
        SCOPED_TRACE(path);
        Reply reply = Call("GET", path, {{"Origin", "http://127.0.0.1:3000"}});
        ExpectPlainError(reply, http::status::not_found, "404 page not found");
        // A browser hides a cross-origin reply that lacks this field, so a page could not even
        // tell a 404 from a dead server.
        EXPECT_EQ(reply["Access-Control-Allow-Origin"], "http://127.0.0.1:3000");
        EXPECT_EQ(reply["Access-Control-Allow-Headers"], "Content-Type, Authorization");
    }
}

TEST_F(RouterTest, UncleanPathsAreRedirected)
{
    // In "/api/devices/./test-efd/../test-print" the "." goes and the ".." takes test-efd with it.
    // A ".." at the root has nothing to take and is dropped. "..\b" is an ordinary segment, and a
    // backslash that is not in front stays unescaped.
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
    // The query goes into Location as it came, but the body is HTML, so there the same address has
    // <, >, & and ' escaped. Unescaped, the query could put markup into the page.
    EXPECT_EQ(get.body(), "<a href=\"/health?q=&lt;b&gt;&amp;r=&#39;1&#39;\">Moved Permanently</a>.\n\n");

    // HEAD gets GET's reply; the body is left out on the wire, its length kept.
    Reply head = Call("HEAD", "//health");
    EXPECT_EQ(head.result(), http::status::moved_permanently);
    EXPECT_EQ(head[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(head.body(), Call("GET", "//health").body());

    // For a method other than GET and HEAD the redirect has neither the link page nor its content
    // type; the query is still carried over.
    Reply post = Call("POST", "//health?a=b");
    EXPECT_EQ(post.result(), http::status::moved_permanently);
    EXPECT_EQ(post[http::field::location], "/health?a=b");
    EXPECT_EQ(post.count(http::field::content_type), 0u);
    EXPECT_EQ(post.body(), "");
}

TEST_F(RouterTest, ConnectIsMatchedAsItComes)
{
    // CONNECT skips the cleaning: "//health" is looked up as it stands and gets 404, where GET
    // would get 301.
    EXPECT_TRUE(IsHealthReply(Call("CONNECT", "/health")));
    ExpectPlainError(Call("CONNECT", "//health"), http::status::not_found, "404 page not found");
    ExpectPlainError(Call("CONNECT", "127.0.0.1:8765"), http::status::not_found, "404 page not found");
}

TEST_F(RouterTest, AsteriskTarget)
{
    // Versions are written as Beast numbers them: 11 is HTTP/1.1. There a connection stays open by
    // default, so closing has to be announced; in 1.0 closing is the default and the field is
    // absent, which reads as "".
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
