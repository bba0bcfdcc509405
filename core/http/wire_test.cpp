// The wire: a request read as Beast's own message reads it; a reply framed
// and written in one pass gives the same bytes as Beast's framing followed by
// our serialiser.

#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "core/http/budget.h"
#include "core/http/head.h"
#include "core/http/wire.h"

namespace korvex::http {
namespace {

TEST(Budget, ABurstOfLargeRequestsIsDrainedOnceWhenItsLastGoes)
{
    int drained = 0;
    Budget budget(100, 10, [&] { ++drained; });
    {
        Share a(budget), b(budget);
        ASSERT_TRUE(a.AtLeast(8));
        ASSERT_TRUE(b.AtLeast(8)); // 16 held: a burst
        EXPECT_FALSE(Share(budget).AtLeast(90));
        a.AtMost(0);
        EXPECT_EQ(drained, 0); // b still holds its share
    }
    EXPECT_EQ(drained, 1);
    {
        Share small(budget, 4);
        ASSERT_TRUE(small.AtLeast(12)); // 8 counted: no burst
    }
    EXPECT_EQ(drained, 1);
    Share again(budget);
    ASSERT_TRUE(again.AtLeast(50));
    again.AtMost(0);
    EXPECT_EQ(drained, 2);
    EXPECT_EQ(budget.Held(), 0u);
}

// A head read by the reader, and looked up as handlers do: the message's
// answers are those of Beast's own message for the same bytes.
TEST(RequestMessage, ReadsAHeadAsBeastsMessageDoes)
{
    const std::string head = "PATCH /a?b=c HTTP/1.0\r\n"
                             "host: one\r\n"
                             "X-Twice: first\r\n"
                             "Content-Type: text/plain\r\n"
                             "Host: two\r\n"
                             "x-twice:  second \r\n"
                             "Connection: Keep-Alive, Upgrade\r\n"
                             "Folded: a\r\n b\r\n"
                             "\r\n";
    Limits limits;
    Budget budget(limits.BufferedBytes);
    RequestReader reader(limits, budget);
    reader.Begin();
    boost::asio::mutable_buffer room;
    ASSERT_FALSE(reader.Prepare(room));
    std::memcpy(room.data(), head.data(), head.size());
    reader.Commit(head.size());
    ASSERT_FALSE(reader.Parse(RequestReader::Part::Message));
    RequestMessage read = reader.Release();

    boost::beast::http::request_parser<boost::beast::http::empty_body> beast;
    boost::beast::error_code ec;
    beast.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec);
    const auto& expected = beast.get();

    EXPECT_EQ(read.method(), http::verb::patch);
    EXPECT_EQ(read.method_string(), "PATCH");
    EXPECT_EQ(read.target(), "/a?b=c");
    EXPECT_EQ(read.version(), 10u);
    EXPECT_EQ(read.keep_alive(), expected.keep_alive());
    for (http::field f : {http::field::host, http::field::content_type, http::field::connection, http::field::origin,
                          http::field::user_agent}) {
        SCOPED_TRACE(to_string(f));
        EXPECT_EQ(read[f], std::string_view(expected[f]));
        EXPECT_EQ(read.count(f), expected.count(f));
    }
    for (const char* name : {"x-twice", "X-TWICE", "Folded", "Missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read[name], std::string_view(expected[name]));
    }

    // Views of the head stay where they are when the message moves on.
    HeadView view = ReadHead(read);
    RequestMessage moved = std::move(read);
    EXPECT_EQ(view.Host, "one");
    EXPECT_EQ(view.Hosts, 2u);
    EXPECT_EQ(view.Target.Query, "b=c");
    EXPECT_EQ(view.Host.data(), moved[http::field::host].data());
}

// The head reader keeps Beast's rules: a table of heads at the edges of the
// grammar and of the framing rules, each with Beast's verdict and values.
TEST(RequestHead, EachIsReadAsBeastsParserReadsIt)
{
    const char* heads[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n",             // not yet whole
        "GE",                                        // nor this
        "\x16\x03\x01\x02\x00\x01",                  // not HTTP at all: refused at once
        "GET  / HTTP/1.1\r\n\r\n",                   // two spaces
        "GET /\x7f HTTP/1.1\r\n\r\n",                // DEL in the target
        "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", // obs-text in the target
        "GET / HTTP/1.2\r\n\r\n",                    // a version past 1.1
        "GET / HTTP/2.0\r\n\r\n",
        "GET / HTTP/1.1\n\r\n",                                // a bare line feed
        "GET / HTTP/1.1\r\nHost : a\r\n\r\n",                  // a space before the colon
        "GET / HTTP/1.1\r\n: a\r\n\r\n",                       // no name
        "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",                 // a control in a value
        "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",                   // a bare CR
        "GET / HTTP/1.1\r\nX: \xff\tb \t\r\n\r\n",             // obs-text, inner and trailing blanks
        "GET / HTTP/1.1\r\nX: a\r\n b\r\n\tc\r\nY: d\r\n\r\n", // folded lines
        "GET / HTTP/1.1\r\nX:\r\n b\r\n  \r\n c\r\n\r\n",      // folded into an empty first line
        "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 5,\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection: close, ,keep-alive\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection: a b\r\n\r\n",
        "GET / HTTP/1.0\r\nProxy-Connection: \"x\"\r\n\r\n",
        "BREW /pot HTTP/1.0\r\nhOsT: a\r\nHOST: b\r\n\r\nbody",
    };
    namespace bh = boost::beast::http;
    for (std::string_view in : heads) {
        SCOPED_TRACE(in);
        RequestMessage ours;
        Framing framing;
        std::size_t size = 0;
        error_code mine = ReadRequestHead(in, &ours, framing, size);
        bh::request_parser<bh::empty_body> beast;
        beast.body_limit(boost::none);
        error_code theirs;
        std::size_t taken = beast.put(boost::asio::buffer(in.data(), in.size()), theirs);
        if (!theirs && !beast.is_header_done())
            theirs = bh::error::need_more;
        ASSERT_EQ(mine, theirs);
        if (mine)
            continue;
        const auto& m = beast.get();
        EXPECT_EQ(size, taken);
        EXPECT_EQ(ours.method_string(), std::string_view(m.method_string()));
        EXPECT_EQ(ours.target(), std::string_view(m.target()));
        EXPECT_EQ(ours.version(), m.version());
        for (const auto& f : m)
            EXPECT_EQ(ours[std::string_view(f.name_string())], std::string_view(m[f.name_string()]));
        EXPECT_EQ(ours.count(http::field::host), m.count(http::field::host));
        EXPECT_EQ(ours.keep_alive(), m.keep_alive());
        EXPECT_EQ(framing.Chunked, beast.chunked());
        EXPECT_EQ(framing.ContentLength.has_value(), beast.content_length().has_value());
    }
}

TEST(RequestMessage, ABuiltOneChangesAsTestsChangeIt)
{
    RequestMessage m(http::verb::get, "/x", 11);
    m.insert("Origin", "http://a");
    m.insert(http::field::host, "h");
    m.insert("X-Other", "1");
    m.set(http::field::origin, "http://b");
    m.target("/y");
    m.method_string("BREW");
    EXPECT_EQ(m.method(), http::verb::unknown);
    EXPECT_EQ(m.method_string(), "BREW");
    EXPECT_EQ(m.target(), "/y");
    EXPECT_EQ(m[http::field::origin], "http://b");
    EXPECT_EQ(m.count(http::field::origin), 1u);
    EXPECT_EQ(m[http::field::host], "h");
    EXPECT_EQ(m["x-other"], "1");

    struct {
        unsigned version;
        const char* connection;
        bool keepAlive;
    } cases[] = {{11, nullptr, true},  {11, "close", false},     {11, "Upgrade, CLOSE", false},
                 {10, nullptr, false}, {10, "keep-alive", true}, {10, "close", false}};
    for (const auto& c : cases) {
        RequestMessage r(http::verb::get, "/", c.version);
        if (c.connection)
            r.insert(http::field::connection, c.connection);
        EXPECT_EQ(r.keep_alive(), c.keepAlive) << c.version << " " << (c.connection ? c.connection : "-");
    }
}

TEST(Wire, OnePassWritingMatchesFramingThenSerialising)
{
    struct Case {
        const char* name;
        unsigned version;
        http::status status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
    } cases[] = {
        {"Json", 11, http::status::ok, {{"Content-Type", "application/json"}}, "{\"status\":\"ok\"}\n"},
        {"EmptyBody", 11, http::status::ok, {}, ""},
        {"Http10", 10, http::status::ok, {{"Content-Type", "text/plain"}}, "x"},
        {"NoContent",
         11,
         http::status::no_content,
         {{"Access-Control-Allow-Origin", "http://localhost:5173"}},
         "dropped"},
        {"NotModified", 10, http::status::not_modified, {}, ""},
        {"HandlerSetsConnection", 11, http::status::bad_request, {{"Connection", "close"}}, ""},
        {"HandlerSetsKeepAlive10", 10, http::status::ok, {{"Connection", "keep-alive"}}, "y"},
        {"HandlerSetsLength", 11, http::status::ok, {{"Content-Length", "99"}}, "abc"},
    };
    for (const auto& c : cases) {
        for (bool keepAlive : {true, false}) {
            for (bool withBody : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (keepAlive ? " keep-alive" : " close") + (withBody ? "" : " head"));
                Reply reply;
                reply.version(c.version);
                reply.result(c.status);
                for (const auto& [name, value] : c.fields)
                    reply.insert(name, value);
                reply.body() = c.body;
                Reply framed = reply;

                std::string onePass = "kept|";
                WriteReply(onePass, reply, keepAlive, withBody);
                std::string twoPass = "kept|";
                Frame(framed, keepAlive);
                Serialize(twoPass, framed, withBody);
                // The two may straddle a second: the dates are compared by place.
                static const std::regex kDate("Date: [^\r]*\r\n");
                EXPECT_EQ(std::regex_replace(onePass, kDate, "Date: *\r\n"),
                          std::regex_replace(twoPass, kDate, "Date: *\r\n"));
            }
        }
    }
}

TEST(Wire, AClearedReplyWritesAsAFreshOne)
{
    static const std::regex kDate("Date: [^\r]*\r\n");
    auto written = [](Reply& reply) {
        std::string out;
        WriteReply(out, reply, true, true);
        return std::regex_replace(out, kDate, "Date: *\r\n");
    };
    Reply fresh;
    std::string expected = written(fresh);

    // A connection's one reply after a refusal with its own reason, after a
    // CORS answer over HTTP/1.0, and after a large body.
    Reply reply;
    reply.version(10);
    reply.result(http::status::forbidden);
    reply.reason("Go Away");
    reply.set(http::field::access_control_allow_origin, "http://localhost:5173");
    reply.set(http::field::connection, "close");
    reply.insert("X-Custom", "1");
    reply.body() = std::string(4096, 'b');
    auto room = reply.body().capacity();

    ClearReply(reply);
    EXPECT_EQ(written(reply), expected);
    EXPECT_EQ(reply.body().capacity(), room) << "the body's room is kept for the next reply";
}

TEST(Wire, AReplysFieldsTakeTheRoomTheirThreadKept)
{
    FieldRecycler recycler; // as an I/O thread has one
    Reply reply;
    reply.set(http::field::content_type, "application/json");
    const void* room = &*reply.begin();
    ClearReply(reply);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(&*reply.begin(), room) << "the next reply's field allocated afresh";
    // Larger fields are allocated as usual, and their room never mixes with it.
    reply.set("X-Large", std::string(FieldRecycler::kRoomBytes, 'x'));
    ClearReply(reply);
    reply.set(http::field::content_type, "application/json");
    EXPECT_EQ(&*reply.begin(), room);
}

} // namespace
} // namespace korvex::http
