// The whole request path: raw bytes, fed to the connection's own steps as a
// connection reads them (in pieces, one request after another, within the
// server's limits): the framing rules, the gate on the head, the body, the
// route table, and the reply written out. And the request reader, whose
// parser is Beast's writing into a message of our own, against Beast's own
// request parser and message, on the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/http/exchange.h"
#include "core/http/wire.h"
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

// The bytes as one read, within the head limit: the reader's verdict on the
// head is Beast's own parser's under the same limits (but for a transfer
// coding that does not end in chunked, which only the reader refuses), and a
// head that both take reads the same from our message as from Beast's. (Past
// the head limit the two differ on purpose: Beast counts the limit from the
// end of the request line, the reader from its start.) A declared length
// past the body limit is refused on the head by both.
void checkHead(std::string_view in, const http::Limits& limits, http::Budget& budget)
{
    namespace bh = boost::beast::http;
    if (in.size() > limits.HeadBytes)
        return;
    http::RequestReader reader(limits, budget);
    reader.Begin();
    for (std::string_view rest = in; !rest.empty();) {
        boost::asio::mutable_buffer room;
        FUZZ_CHECK(!reader.Prepare(room));
        std::size_t n = std::min(room.size(), rest.size());
        std::memcpy(room.data(), rest.data(), n);
        reader.Commit(n);
        rest.remove_prefix(n);
    }
    boost::beast::error_code mine = reader.Parse(http::RequestReader::Part::Head);
    if (mine == bh::error::need_more && in.size() >= limits.HeadBytes)
        mine = bh::error::header_limit;

    bh::request_parser<bh::empty_body> beast;
    beast.header_limit(static_cast<std::uint32_t>(limits.HeadBytes));
    beast.body_limit(limits.BodyBytes);
    boost::beast::error_code theirs = bh::error::need_more;
    if (!in.empty())
        beast.put(boost::asio::buffer(in.data(), in.size()), theirs);
    if (!theirs && !beast.is_header_done())
        theirs = bh::error::need_more;
    if (mine == bh::error::bad_transfer_encoding && !theirs) {
        FUZZ_CHECK(beast.get().count(http::field::transfer_encoding) > 0 && !beast.chunked());
        return;
    }
    FUZZ_CHECK(mine == theirs);
    if (mine)
        return;
    const http::RequestMessage& ours = reader.message();
    const auto& m = beast.get();
    FUZZ_CHECK(ours.method() == m.method() && ours.method_string() == std::string_view(m.method_string()));
    FUZZ_CHECK(ours.target() == std::string_view(m.target()) && ours.version() == m.version());
    for (const auto& f : m)
        FUZZ_CHECK(ours[std::string_view(f.name_string())] == std::string_view(m[f.name_string()]));
    for (http::field f : {http::field::host, http::field::origin, http::field::content_type, http::field::expect,
                          http::field::sec_fetch_site, http::field::transfer_encoding})
        FUZZ_CHECK(ours.count(f) == m.count(f) && ours[f] == std::string_view(m[f]));
    FUZZ_CHECK(ours.keep_alive() == m.keep_alive());
    const http::HeadView& head = reader.Head();
    FUZZ_CHECK(head.Host == std::string_view(m[http::field::host]) && head.Hosts == m.count(http::field::host));
    FUZZ_CHECK(head.Origin == std::string_view(m[http::field::origin]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const http::HandlerFunc routes = fuzz::Bridge().Routes();
    static const http::AdmitFunc admit = fuzz::Bridge().Admission();
    static const http::Limits limits;
    static http::Budget budget(limits.BufferedBytes);
    std::string_view in(reinterpret_cast<const char*>(data), size);
    checkHead(in, limits, budget);
    // Reads of a size that changes with the input, from one byte to a few
    // KiB, so that every element of a request gets split somewhere.
    const std::size_t piece = 1 + (size * 2654435761u) % 4096;

    http::Exchange exchange(limits, budget, admit, [](http::Reply& reply, http::Request& req) {
        const std::string& body = req.Message.body();
        FUZZ_CHECK(body.size() <= limits.BodyBytes);
        // Room grows with what arrived, never by what the head declared.
        FUZZ_CHECK(body.capacity() <= std::max<std::size_t>(2 * body.size(), 512));
        req.Context = base::Context::Background();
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
            if (step == Step::Await) {
                exchange.Later().Wait();
                continue;
            }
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
