#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/endpoints.h"
#include "core/api/openurl.h"
#include "platform/launcher.h"

namespace korvex::api {
namespace {

TEST(OpenURLBody, Decoding)
{
    using std::nullopt;
    struct {
        std::string body;
        std::optional<std::string> url; // nothing: a decoding failure
    } cases[] = {
        {R"({"url":"http://a"})", "http://a"},
        {" \r\n\t{\"url\" : \"http://a\" }", "http://a"},
        // Only the first value counts.
        {R"({"url":"http://a"} trailing {"url":)", "http://a"},
        {R"({"url":"http://a"}{"url":"http://b"})", "http://a"},
        {"null garbage", ""},
        // Key matching: exact, then regardless of case; the last one wins; null leaves the field.
        {R"({"URL":"http://a"})", "http://a"},
        {R"({"uRl":"http://a"})", "http://a"},
        {R"({"\u0055rl":"http://a"})", "http://a"},
        {R"({"url":"http://first","Url":"http://last"})", "http://last"},
        {R"({"url":"http://a","url":null})", "http://a"},
        {R"({"url":null,"URL":"http://b"})", "http://b"},
        {R"({"urls":"http://a","ur":"http://b","url ":"http://c"})", ""},
        {R"({"\u212arl":"http://a"})", ""}, // the Kelvin sign folds to k, never to one of u, r, l
        // Other members are skipped whatever they hold.
        {R"({"a":{"url":"ftp://x","b":[{"url":5},[null,true]]},"url":"http://ok","c":[1,2.5e3,"s"]})", "http://ok"},
        {R"({"a":{"url":"http://nested"}})", ""},
        {R"({"a":[{"url":"http://nested"}]})", ""},
        // Numbers beyond a double's range, where they are skipped.
        {R"({"n":1e309,"url":"https://x.example/"})", "https://x.example/"},
        {R"({"a":[-1e400,{"b":"1e999"}],"s":"\"1e999","url":"http://a"})", "http://a"},
        {"{\"n\":1" + std::string(400, '0') + ",\"url\":\"http://a\"}", "http://a"},
        // Escapes are resolved.
        {R"({"url":"http://a/\u0026\"q\"\\\/\u00e9"})", "http://a/&\"q\"\\/\xC3\xA9"},
        {R"({})", ""},
        {"null", ""},
        // Failures.
        {"", nullopt},
        {"  \n\t ", nullopt},
        {R"({"url":"http://a")", nullopt},
        {R"({"url":"http://a",})", nullopt},
        {R"({"url":"http://a" "x":1})", nullopt},
        {R"({'url':'http://a'})", nullopt},
        {R"({"a":[1,}],"url":"http://a"})", nullopt},
        {"\xEF\xBB\xBF{\"url\":\"http://a\"}", nullopt},
        {R"(["http://a"])", nullopt},
        {R"("http://a")", nullopt},
        {"5", nullopt},
        {"true", nullopt},
        {R"({"url":5})", nullopt},
        {R"({"url":1e309})", nullopt},
        {R"({"n":1e309,"url":"http://a")", nullopt},
        {R"({"URL":true})", nullopt},
        {R"({"url":{"href":"http://a"}})", nullopt},
        {R"({"url":["http://a"]})", nullopt},
        {R"({"url":"http://a","url":1})", nullopt},
        {R"({"url":"http://a" /* note */})", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(DecodeOpenURLRequest(c.body), c.url);
    }
}

Reply Call(const Endpoints& server, std::string_view method, std::string body)
{
    http::RequestMessage message(http::verb::unknown, "/api/system/open-url", 11, std::move(body));
    message.method_string(method);
    Request request{std::move(message), plugin::Context::Background()};
    Reply reply;
    HandleOpenURL(server, reply, request);
    return reply;
}

// Requests that are answered before any launch, so this runs on every system.
TEST(OpenURL, Refusals)
{
    struct {
        const char* method;
        std::string body;
        http::status status;
        const char* message;
    } cases[] = {
        {"GET", R"({"url":"http://a"})", http::status::method_not_allowed, "Method not allowed"},
        {"post", R"({"url":"http://a"})", http::status::method_not_allowed, "Method not allowed"},
        {"PUT", R"({"url":"http://a"})", http::status::method_not_allowed, "Method not allowed"},
        {"POSTX", R"({"url":"http://a"})", http::status::method_not_allowed, "Method not allowed"},
        {"POST", "", http::status::bad_request, "Invalid URL payload"},
        {"POST", " \n", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"({"url":"http://a")", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"(["http://a"])", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"({"url":42})", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"({"url":""})", http::status::bad_request, "Invalid URL payload"},
        {"POST", "null", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"({"href":"http://a"})", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"({"url":"HTTP://A"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":"Https://a"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":"ftp://a"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":"mailto:a@b.example"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":"file:///etc/passwd"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"j({"url":"javascript:alert(1)"})j", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":" http://a"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":"http:/a"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        {"POST", R"({"url":"https:"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed"},
        // Addresses that no launcher would take whole: never "ok" for a launch that cannot happen.
        {"POST", R"({"url":"http://a/)" + std::string(kMaxOpenURLBytes - 8, 'x') + R"("})", http::status::bad_request,
         "URL too long"},
        {"POST", R"({"url":"http://a/)" + std::string(128 * 1024, 'x') + R"("})", http::status::bad_request,
         "URL too long"},
        {"POST", R"({"url":"http://a\u0000b"})", http::status::bad_request, "URL contains NUL"},
        {"POST", R"({"url":"http://a/\u0000"})", http::status::bad_request, "URL contains NUL"},
        {"POST", "{", http::status::bad_request, "Invalid URL payload"},
        {"POST", R"({"url":"http://a/)" + std::string(200 * 1024, 'x') + R"("})", http::status::bad_request,
         "URL too long"},
    };
    std::vector<std::string> launches;
    Config config;
    config.Launch = [&](std::string_view url) { launches.emplace_back(url); };
    Endpoints server(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        Reply reply = Call(server, c.method, c.body);
        EXPECT_EQ(reply.result(), c.status);
        EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(reply.count(http::field::allow), 0u);
        EXPECT_EQ(reply.body(), std::string(c.message) + "\n");
        EXPECT_EQ(launches, std::vector<std::string>{});
    }
}

// What the launch is handed is the decoded address, whole.
TEST(OpenURL, AcceptedAddressesAreHandedOverDecoded)
{
    struct {
        std::string body;
        std::string url;
    } cases[] = {
        {R"({"url":"https://clinic.example/visit?id=7"})", "https://clinic.example/visit?id=7"},
        {R"({"URL":"http://a"} and then some)", "http://a"},
        {R"({"url":"https://"})", "https://"},
        {R"({"url":"http://"})", "http://"},
        {R"({"url":"http://x/a b \"q\" 'r' & ^c $(touch pwned) `touch pwned` ; | > <  %PATH% !x\n*"})",
         "http://x/a b \"q\" 'r' & ^c $(touch pwned) `touch pwned` ; | > <  %PATH% !x\n*"},
        {R"({"url":"http://x/-\u00e9\u0026"})", "http://x/-\xC3\xA9&"},
        // The longest address taken.
        {R"({"url":"http://a/)" + std::string(kMaxOpenURLBytes - 9, 'x') + R"("})",
         "http://a/" + std::string(kMaxOpenURLBytes - 9, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::string> launches;
        Config config;
        config.Launch = [&](std::string_view url) { launches.emplace_back(url); };
        Reply reply = Call(Endpoints(config), "POST", c.body);
        EXPECT_EQ(reply.result(), http::status::ok);
        EXPECT_EQ(reply[http::field::content_type], "application/json");
        EXPECT_EQ(reply.body(), "{\"status\":\"ok\"}\n");
        EXPECT_EQ(launches, std::vector<std::string>{c.url});
    }
}

// Without a launch of its own, an address goes to the system's default
// handler, for a client on this process's desktop (the launcher's own tests
// show what the handler gets).
TEST(OpenURL, LaunchesWithTheSystemsDefaultHandlerUnlessConfigured)
{
    Endpoints endpoints{Config{}};
    auto* launch = endpoints.Launch.target<void (*)(std::string_view)>();
    ASSERT_NE(launch, nullptr);
    EXPECT_EQ(*launch, &platform::OpenWithDefaultHandler);
    auto* desktop = endpoints.ClientDesktop.target<platform::ClientDesktop (*)(const platform::AcceptedConnection&)>();
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(*desktop, &platform::ClientOnOwnDesktop);
}

// Where the client runs decides, once the address itself is good: a browser
// that would open on another user's desktop is not started. The fake is
// asked about the request's own connection.
TEST(OpenURL, OpensOnlyOnTheClientsOwnDesktop)
{
    using platform::ClientDesktop;
    const platform::AcceptedConnection connection{0x7F000001, 50123, 0x7F000001, 8765};
    struct Case {
        ClientDesktop desktop;
        std::string body;
        http::status status;
        std::string reply;
        bool launched;
    };
    const Case cases[] = {
        {ClientDesktop::Same, R"({"url":"http://a"})", http::status::ok, "{\"status\":\"ok\"}\n", true},
        // Where the system does not tell, as before.
        {ClientDesktop::Unknown, R"({"url":"http://a"})", http::status::ok, "{\"status\":\"ok\"}\n", true},
        {ClientDesktop::Other, R"({"url":"http://a"})", http::status::forbidden,
         "{\"message\":\"The address would open on another user's desktop\",\"status\":\"error\"}\n", false},
        {ClientDesktop::Other, R"({"url":"ftp://a"})", http::status::bad_request, "Only HTTP/HTTPS URLs allowed\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " " + std::to_string(static_cast<int>(c.desktop)));
        std::vector<std::string> launches;
        std::vector<platform::AcceptedConnection> asked;
        Config config;
        config.Launch = [&](std::string_view url) { launches.emplace_back(url); };
        config.ClientDesktop = [&](const platform::AcceptedConnection& about) {
            asked.push_back(about);
            return c.desktop;
        };
        Endpoints endpoints(config);
        http::RequestMessage message(http::verb::post, "/api/system/open-url", 11, c.body);
        Request request{std::move(message), plugin::Context::Background(), connection};
        Reply reply;
        HandleOpenURL(endpoints, reply, request);
        EXPECT_EQ(reply.result(), c.status);
        EXPECT_EQ(reply.body(), c.reply);
        EXPECT_EQ(launches, c.launched ? std::vector<std::string>{"http://a"} : std::vector<std::string>{});
        for (const auto& about : asked)
            EXPECT_TRUE(about.ClientPort == 50123 && about.ServerPort == 8765 && about.ClientAddress == 0x7F000001 &&
                        about.ServerAddress == 0x7F000001);
    }
}

} // namespace
} // namespace korvex::api
