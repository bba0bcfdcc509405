#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/endpoints.h"
#include "core/api/openurl.h"

#ifndef _WIN32
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>
#endif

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

std::shared_ptr<Endpoints> NewServer()
{
    Config config;
    config.Registry = plugin::NewRegistry();
    return std::make_shared<Endpoints>(config);
}

Reply Call(const Endpoints& server, std::string_view method, std::string body)
{
    http::request<http::string_body> message(http::verb::unknown, "/api/system/open-url", 11, std::move(body));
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
    };
    auto server = NewServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        Reply reply = Call(*server, c.method, c.body);
        EXPECT_EQ(reply.result(), c.status);
        EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(reply.count(http::field::allow), 0u);
        EXPECT_EQ(reply.body(), std::string(c.message) + "\n");
    }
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
        http::request<http::string_body> message(http::verb::post, "/api/system/open-url", 11, c.body);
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

#ifndef _WIN32
namespace fs = std::filesystem;

// Puts a stand-in for xdg-open first on PATH. Each run writes its arguments,
// each followed by a NUL, to a file of its own, made whole by a rename so that
// a reader never sees half of it.
class OpenURLLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "korvex-launch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "records");
        {
            std::ofstream script(dir_ / "xdg-open");
            script << "#!/bin/sh\n"
                   << "out='" << (dir_ / "records").string() << "'\n"
                   << "printf '%s\\0' \"$@\" > \"$out/.$$\" && mv \"$out/.$$\" \"$out/$$\"\n";
        }
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
        server_ = NewServer();
    }

    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The argument lists of launches not seen before, waiting up to five
    // seconds for at least `want` of them.
    std::vector<std::vector<std::string>> NewLaunches(std::size_t want)
    {
        std::vector<std::vector<std::string>> found;
        for (int i = 0; i < 500; ++i) {
            for (const auto& entry : fs::directory_iterator(dir_ / "records")) {
                std::string name = entry.path().filename().string();
                if (name.starts_with(".") || !seen_.insert(name).second)
                    continue;
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                std::vector<std::string> args;
                std::string arg;
                while (std::getline(text, arg, '\0'))
                    args.push_back(arg);
                found.push_back(args);
            }
            if (found.size() >= want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }

    fs::path dir_;
    std::string savedPath_;
    std::set<std::string> seen_;
    std::shared_ptr<Endpoints> server_;
};

TEST_F(OpenURLLaunch, AcceptedAddressesArriveAsOneUnchangedArgument)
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
        Reply reply = Call(*server_, "POST", c.body);
        EXPECT_EQ(reply.result(), http::status::ok);
        EXPECT_EQ(reply[http::field::content_type], "application/json");
        EXPECT_EQ(reply.body(), "{\"status\":\"ok\"}\n");
        auto launches = NewLaunches(1);
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0], std::vector<std::string>{c.url});
    }
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenURLLaunch, RefusedRequestsLaunchNothing)
{
    for (auto [method, body] : {std::pair{"GET", R"({"url":"http://a"})"},
                                {"post", R"({"url":"http://a"})"},
                                {"POST", R"({"url":""})"},
                                {"POST", R"({"url":"ftp://a"})"},
                                {"POST", "{"}}) {
        Call(*server_, method, body);
    }
    // Addresses that cannot travel whole are refused, and not handed over.
    EXPECT_EQ(Call(*server_, "POST", R"({"url":"http://a\u0000b"})").result(), http::status::bad_request);
    EXPECT_EQ(Call(*server_, "POST", R"({"url":"http://a/)" + std::string(200 * 1024, 'x') + R"("})").result(),
              http::status::bad_request);
    // A launch after them: once it shows, any launch made before it would show as well.
    Call(*server_, "POST", R"({"url":"http://last"})");
    auto launches = NewLaunches(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& more : NewLaunches(0))
        launches.push_back(more);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], std::vector<std::string>{"http://last"});
}

// Children of this process that have ended but were not waited for.
int Zombies()
{
    int zombies = 0;
    std::string self = std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && state == "Z")
            ++zombies;
    }
    return zombies;
}

TEST_F(OpenURLLaunch, NoZombieIsLeft)
{
    for (int i = 0; i < 3; ++i)
        Call(*server_, "POST", R"({"url":"http://a"})");
    ASSERT_EQ(NewLaunches(3).size(), 3u);
    int zombies = -1;
    for (int i = 0; i < 300 && zombies != 0; ++i) {
        zombies = Zombies();
        if (zombies != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(zombies, 0);
}
#endif

} // namespace
} // namespace korvex::api
