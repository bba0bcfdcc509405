// The wire: a request read as Beast's own message reads it, and the verdict
// the server gives on heads at the edges of the grammar; a reply framed and
// written in one pass gives the same bytes as Beast's framing followed by our
// serialiser.

#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "core/http/budget.h"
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

// What the server makes of the bytes of a head that arrive in one read:
// "accepted" once the head is whole and let through to the gate, "more"
// while it waits for the rest, or the status of its error reply.
std::string verdict(std::string_view in, const Limits& limits)
{
    Budget budget(limits.BufferedBytes);
    RequestReader reader(limits, budget);
    reader.Begin();
    for (std::string_view rest = in; !rest.empty();) {
        boost::asio::mutable_buffer room;
        if (reader.Prepare(room))
            return "no room";
        std::size_t n = std::min(room.size(), rest.size());
        std::memcpy(room.data(), rest.data(), n);
        reader.Commit(n);
        rest.remove_prefix(n);
    }
    error_code ec = reader.Parse(RequestReader::Part::Head);
    if (!ec)
        return "accepted";
    if (ec == http::error::need_more)
        return "more";
    auto reply = ErrorReply(ec);
    return reply ? std::to_string(static_cast<unsigned>(reply->first)) : "closed: " + ec.message();
}

// The verdicts on heads at the edges of the grammar and of the framing rules,
// which are Beast's parser's (and a non-chunked transfer coding, which has no
// length that can be known, the reader's own).
TEST(RequestHead, EdgesOfTheGrammarGetTheirVerdict)
{
    const std::pair<std::string_view, const char*> heads[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "accepted"},
        {"GET / HTTP/1.1\r\nHost: a\r\n", "more"},                 // not yet whole
        {"GE", "more"},                                            // nor this
        {"\x16\x03\x01\x02\x00\x01", "400"},                       // not HTTP at all: refused at once
        {"GET  / HTTP/1.1\r\n\r\n", "400"},                        // two spaces
        {"GET /\x7f HTTP/1.1\r\n\r\n", "400"},                     // DEL in the target
        {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", "accepted"}, // obs-text in the target
        {"GET / HTTP/1.2\r\n\r\n", "400"},                         // a version past 1.1
        {"GET / HTTP/2.0\r\n\r\n", "400"},
        {"GET / HTTP/1.1\n\r\n", "400"},                                     // a bare line feed
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", "400"},                       // a space before the colon
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", "400"},                            // no name
        {"GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n", "400"},                      // a control in a value
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "400"},                        // a bare CR
        {"GET / HTTP/1.1\r\nX: \xff\tb \t\r\n\r\n", "accepted"},             // obs-text, inner and trailing blanks
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\tc\r\nY: d\r\n\r\n", "accepted"}, // folded lines
        {"GET / HTTP/1.1\r\nX:\r\n b\r\n  \r\n c\r\n\r\n", "accepted"},      // folded into an empty first line
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "accepted"},
        {"GET / HTTP/1.1\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", "accepted"},
        {"GET / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nContent-Length: 5,\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "accepted"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nConnection: close, ,keep-alive\r\n\r\n", "accepted"},
        {"GET / HTTP/1.1\r\nConnection: a b\r\n\r\n", "400"},
        {"GET / HTTP/1.0\r\nProxy-Connection: \"x\"\r\n\r\n", "400"},
        {"BREW /pot HTTP/1.0\r\nhOsT: a\r\nHOST: b\r\n\r\nbody", "accepted"},
    };
    const Limits limits;
    for (const auto& [in, want] : heads)
        EXPECT_EQ(verdict(in, limits), want) << in;

    // The head limit counts from the start of the request line to the end of
    // the blank line: a head of the limit is taken, one byte more is 431,
    // whether its end has come or not.
    const std::string line = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    const std::string whole = line + std::string(limits.HeadBytes - line.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(whole.size(), limits.HeadBytes);
    EXPECT_EQ(verdict(whole, limits), "accepted");
    EXPECT_EQ(verdict(line + "x" + whole.substr(line.size()), limits), "431");
    EXPECT_EQ(verdict(whole.substr(0, whole.size() - 2), limits), "more");
    EXPECT_EQ(verdict(line + std::string(limits.HeadBytes, 'x'), limits), "431");
    // Many small fields reach it as one large one does.
    std::string fields = "GET / HTTP/1.1\r\n";
    while (fields.size() <= limits.HeadBytes)
        fields += "A: b\r\n";
    EXPECT_EQ(verdict(fields + "\r\n", limits), "431");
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
