// The whole request path: raw bytes, read as a connection reads them (in
// pieces, one request after another, within the server's limits), the
// request gate on the head, then the gate and the route table on the whole
// request, and the reply written out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/http/wire.h"
#include "tests/fuzz/bridge.h"
#include "tests/fuzz/check.h"

using namespace korvex;

using Part = http::RequestReader::Part;

namespace {

// Feeds the reader from in, piece bytes at a time, until it has the part or
// fails; the end of the input is the end of the stream.
boost::beast::error_code readPart(http::RequestReader& reader, std::string_view& in, std::size_t piece, Part part)
{
    for (;;) {
        auto ec = reader.Parse(part);
        if (ec != http::error::need_more)
            return ec;
        if (in.empty())
            return reader.End();
        boost::asio::mutable_buffer room;
        // The limits keep what the reader holds below its buffer's ceiling,
        // and one connection alone within the budget.
        FUZZ_CHECK(!reader.Prepare(room));
        std::size_t n = std::min({room.size(), piece, in.size()});
        std::memcpy(room.data(), in.data(), n);
        reader.Commit(n);
        in.remove_prefix(n);
    }
}

void checkReply(const http::Request& req, const http::Reply& reply)
{
    std::string_view origin = req.Message[http::field::origin];
    auto allowOrigin = reply.find(http::field::access_control_allow_origin);
    if (allowOrigin != reply.end())
        FUZZ_CHECK(allowOrigin->value() == origin && !origin.empty());
    if (reply.result_int() == 403)
        FUZZ_CHECK(allowOrigin == reply.end());
    if (req.Message.method_string() == "OPTIONS" && req.Message.target() != "*" && reply.result_int() != 403)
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
    static const http::HandlerFunc handler = fuzz::Bridge().Handler();
    static const http::AdmitFunc admit = fuzz::Bridge().Admission();
    static const http::Limits limits;
    static http::Budget budget(limits.BufferedBytes);
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Reads of a size that changes with the input, from one byte to a few
    // KiB, so that every element of a request gets split somewhere.
    const std::size_t piece = 1 + (size * 2654435761u) % 4096;

    http::RequestReader reader(limits, budget);
    for (int n = 0; n < 8; ++n) {
        http::Parser& parser = reader.Begin();
        auto ec = readPart(reader, in, piece, Part::Head);
        if (ec) {
            auto refusal = http::ErrorReply(ec);
            FUZZ_CHECK(!refusal || refusal->first == http::status::bad_request ||
                       refusal->first == http::status::request_header_fields_too_large ||
                       refusal->first == http::status::payload_too_large);
            return 0;
        }
        if (!parser.is_done()) {
            http::Reply refused;
            if (!admit(refused, reader.Head())) {
                FUZZ_CHECK(refused.result_int() == 403);
                return 0;
            }
            if (auto ec = readPart(reader, in, piece, Part::Message)) {
                FUZZ_CHECK(ec != http::BudgetSpent());
                return 0;
            }
        }
        FUZZ_CHECK(parser.get().body().Text.size() <= limits.BodyBytes);
        // Room grows with what arrived, never by what the head declared.
        FUZZ_CHECK(parser.get().body().Text.capacity() <=
                   std::max<std::size_t>(2 * parser.get().body().Text.size(), 512));

        http::Request req{reader.Release(), plugin::Context::Background()};
        http::Reply reply;
        reply.version(req.Message.version());
        handler(reply, req);
        checkReply(req, reply);

        http::Frame(reply, true);
        std::string wire;
        http::Serialize(wire, reply, true);
        FUZZ_CHECK(wire.starts_with("HTTP/1."));
    }
    return 0;
}
