// The whole request path: raw bytes, fed to the connection's own steps as a
// connection reads them (in pieces, one request after another, within the
// server's limits): the framing rules, the gate on the head, the body, the
// route table, and the reply written out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/http/exchange.h"
#include "tests/fuzz/bridge.h"
#include "tests/fuzz/check.h"

using namespace korvex;

using Step = http::Exchange::Step;

namespace {

void checkReply(const http::Request& req, const http::Reply& reply)
{
    std::string_view origin = req.Message[http::field::origin];
    auto allowOrigin = reply.find(http::field::access_control_allow_origin);
    if (allowOrigin != reply.end())
        FUZZ_CHECK(allowOrigin->value() == origin && !origin.empty());
    if (req.Message.method_string() == "OPTIONS")
        FUZZ_CHECK(reply.result_int() == 204 && reply.body().empty());
    std::string_view type = reply[http::field::content_type];
    if (type == "application/json") {
        // Exactly one JSON line.
        FUZZ_CHECK(!reply.body().empty() && reply.body().find('\n') == reply.body().size() - 1);
    } else if (type == "text/plain; charset=utf-8") {
        FUZZ_CHECK(reply["X-Content-Type-Options"] == "nosniff" && reply.body().ends_with('\n'));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const http::HandlerFunc routes = fuzz::Bridge().Routes();
    static const http::AdmitFunc admit = fuzz::Bridge().Admission();
    static const http::Limits limits;
    static http::Budget budget(limits.BufferedBytes);
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Reads of a size that changes with the input, from one byte to a few
    // KiB, so that every element of a request gets split somewhere.
    const std::size_t piece = 1 + (size * 2654435761u) % 4096;

    http::Exchange exchange(limits, budget, admit, [](http::Reply& reply, http::Request& req) {
        const std::string& body = req.Message.body();
        FUZZ_CHECK(body.size() <= limits.BodyBytes);
        // Room grows with what arrived, never by what the head declared.
        FUZZ_CHECK(body.capacity() <= std::max<std::size_t>(2 * body.size(), 512));
        req.Context = plugin::Context::Background();
        routes(reply, req);
        checkReply(req, reply);
        return true;
    });
    for (int n = 0; n < 8; ++n) {
        exchange.Begin();
        Step step;
        while ((step = exchange.Advance()) != Step::Respond && step != Step::Close) {
            if (step == Step::Continue)
                continue;
            if (in.empty()) {
                exchange.End();
                continue;
            }
            boost::asio::mutable_buffer room;
            // The limits keep what the reader holds below its buffer's
            // ceiling, and one connection alone within the budget.
            FUZZ_CHECK(exchange.Prepare(room));
            std::size_t taken = std::min({room.size(), piece, in.size()});
            std::memcpy(room.data(), in.data(), taken);
            exchange.Commit(taken);
            in.remove_prefix(taken);
        }
        if (step == Step::Close)
            return 0;

        const http::Reply& reply = exchange.reply();
        // Refused on the head by the gate, or by a limit that one connection
        // alone can reach; never for the budget.
        FUZZ_CHECK(reply.result_int() != 503);
        if (reply.result_int() == 403)
            FUZZ_CHECK(reply.find(http::field::access_control_allow_origin) == reply.end());
        std::string wire;
        http::WriteReply(wire, exchange.reply(), exchange.KeepAlive(), exchange.WithBody());
        FUZZ_CHECK(wire.starts_with("HTTP/1."));
        if (!exchange.KeepAlive())
            return 0;
    }
    return 0;
}
