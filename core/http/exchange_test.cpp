// The steps of one request, fed with bytes as a connection would feed them:
// which rule answers first, when the gate and the handler are asked, and
// whether the connection may go on.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/exchange.h"
#include "core/http/responder.h"

namespace korvex::http {
namespace {

using Step = Exchange::Step;

struct Outcome {
    int admits = 0;
    int serves = 0;
    bool continued = false; // "100 Continue" was due
    Step end = Step::Close;
    unsigned status = 0;
    bool keepAlive = false;
    std::size_t unread = 0; // of the input, when the reply was due
};

// One request from input, three bytes at a time. The gate refuses an
// Origin of "evil" on the head.
Outcome exchangeOne(std::string_view input)
{
    Outcome out;
    Limits limits;
    Budget budget(limits.BufferedBytes);
    AdmitFunc admit = [&](Reply& reply, const HeadView& head) {
        ++out.admits;
        if (head.Origin != "evil")
            return true;
        WritePlainError(reply, "Forbidden", http::status::forbidden);
        return false;
    };
    Exchange exchange(limits, budget, admit, [&](Reply& reply, Request&) {
        ++out.serves;
        reply.body() = "served";
        return true;
    });
    exchange.Begin();
    for (;;) {
        out.end = exchange.Advance();
        if (out.end == Step::Respond || out.end == Step::Close)
            break;
        if (out.end == Step::Continue) {
            out.continued = true;
            continue;
        }
        if (input.empty()) {
            exchange.End();
            continue;
        }
        boost::asio::mutable_buffer room;
        if (!exchange.Prepare(room))
            continue;
        std::size_t n = std::min<std::size_t>({room.size(), 3, input.size()});
        std::memcpy(room.data(), input.data(), n);
        exchange.Commit(n);
        input.remove_prefix(n);
    }
    out.status = exchange.reply().result_int();
    out.keepAlive = exchange.KeepAlive();
    out.unread = input.size();
    return out;
}

TEST(Exchange, EachRuleAnswersInItsPlace)
{
    const std::string body4097(4097, 'x');
    struct Case {
        const char* name;
        std::string input;
        int admits, serves;
        unsigned status;
        bool keepAlive;
    } cases[] = {
        {"served", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 1, 1, 200, true},
        {"served with a body", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 1, 1, 200, true},
        {"no Host", "GET /x HTTP/1.1\r\n\r\n", 0, 0, 400, false},
        {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, 0, 400, false},
        {"HTTP/1.0 needs none", "GET /x HTTP/1.0\r\n\r\n", 1, 1, 200, false},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: evil\r\nOrigin: evil\r\n\r\n", 0, 0, 200, true},
        {"OPTIONS * past its body", "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + body4097, 0, 0,
         200, false},
        {"refused on its head", "GET /x HTTP/1.1\r\nHost: a\r\nOrigin: evil\r\n\r\n", 1, 0, 403, true},
        {"HTTP/1.0 with Transfer-Encoding",
         "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         1, 1, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = exchangeOne(c.input);
        EXPECT_EQ(out.end, Step::Respond);
        EXPECT_EQ(out.admits, c.admits);
        EXPECT_EQ(out.serves, c.serves);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.keepAlive, c.keepAlive);
    }
}

TEST(Exchange, ARefusedBodyIsNeitherAskedForNorRead)
{
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 64\r\nExpect: 100-continue\r\n";
    const std::string body(64, 'x');
    Outcome refused = exchangeOne(head + "Origin: evil\r\n\r\n" + body);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_FALSE(refused.continued);
    EXPECT_FALSE(refused.keepAlive); // the unread body would be taken for the next request
    EXPECT_GE(refused.unread, body.size() - 3);

    Outcome admitted = exchangeOne(head + "\r\n" + body);
    EXPECT_EQ(admitted.status, 200u);
    EXPECT_TRUE(admitted.continued);
    EXPECT_EQ(admitted.serves, 1);
    EXPECT_EQ(admitted.unread, 0u);
}

// A handler that answers later leaves the exchange at Await, with the
// request's body still held in the budget, until its answer comes from
// another thread; then the reply is framed as any other, over what the
// handler wrote before it returned, and the body goes back with the next
// request.
TEST(Exchange, ALaterAnswerIsWaitedForAndFramedAsAnyOther)
{
    enum class How { Fill, FillClosing, Drop, Abandon, FillThrows };
    struct Case {
        const char* name;
        How how;
        Step end;
        unsigned status;
        bool keepAlive;
        std::string_view body;
    } cases[] = {
        {"filled", How::Fill, Step::Respond, 200, true, "later"},
        {"filled, closing", How::FillClosing, Step::Respond, 200, false, "later"},
        {"dropped", How::Drop, Step::Respond, 500, true, "the reply to this request was never given\n"},
        {"abandoned", How::Abandon, Step::Close, 0, false, ""},
        {"the fill throws", How::FillThrows, Step::Close, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Limits limits;
        Budget budget(limits.BufferedBytes);
        AdmitFunc admit = [](Reply&, const HeadView&) { return true; };
        Responder responder;
        Exchange exchange(limits, budget, admit, [&](Reply& reply, Request& request) {
            reply.set("X-Before", "1");
            responder = request.Later->Defer();
            return true;
        });
        exchange.Begin();
        // Larger than what a request holds outside the budget.
        const std::string request =
            "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x');
        std::string_view input = request;
        Step step;
        while ((step = exchange.Advance()) == Step::ReadHead || step == Step::ReadBody) {
            boost::asio::mutable_buffer room;
            ASSERT_TRUE(exchange.Prepare(room));
            std::size_t n = std::min(room.size(), input.size());
            std::memcpy(room.data(), input.data(), n);
            exchange.Commit(n);
            input.remove_prefix(n);
        }
        ASSERT_EQ(step, Step::Await);
        EXPECT_EQ(exchange.Advance(), Step::Await); // nothing came yet
        EXPECT_GE(budget.Held(), 100000u);

        std::jthread answering([&] {
            switch (c.how) {
            case How::Fill: responder.Complete([](Reply& reply) { reply.body() = "later"; }); break;
            case How::FillClosing:
                responder.Complete([](Reply& reply) {
                    reply.body() = "later";
                    reply.set(http::field::connection, "close");
                });
                break;
            case How::Drop: responder = {}; break;
            case How::Abandon: exchange.Later().Abandon(); break;
            case How::FillThrows: responder.Complete([](Reply&) { throw std::runtime_error("broken"); }); break;
            }
        });
        exchange.Later().Wait();
        answering.join();
        responder.Complete([](Reply& reply) { reply.body() = "twice"; }); // only the first answer counts
        EXPECT_EQ(exchange.Advance(), c.end);
        if (c.end == Step::Respond) {
            EXPECT_EQ(exchange.reply().result_int(), c.status);
            EXPECT_EQ(exchange.reply().body(), c.body);
            EXPECT_EQ(exchange.reply()["X-Before"], "1");
            EXPECT_EQ(exchange.KeepAlive(), c.keepAlive);
        }
        exchange.Begin();
        EXPECT_EQ(budget.Held(), 0u);
    }
}

} // namespace
} // namespace korvex::http
