// The whole request path: raw bytes, parsed as the server parses them (one
// request after another, as on a kept-alive connection), through the request
// gate and the route table, and the reply written out.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/fuzz/bridge.h"
#include "tests/fuzz/check.h"

using namespace korvex;
namespace http = server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const server::HandlerFunc handler = fuzz::Bridge().Handler();
    std::string_view in(reinterpret_cast<const char*>(data), size);

    for (int n = 0; n < 8 && !in.empty(); ++n) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8 * 1024);
        parser.body_limit(1024 * 1024);
        parser.eager(true);
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
        if (ec == http::error::need_more && !parser.is_done()) {
            parser.put_eof(ec);
            if (!parser.is_done())
                return 0;
        } else if (ec || !parser.is_done()) {
            return 0;
        }
        in.remove_prefix(used);

        server::Request req{parser.release(), plugin::Context::Background()};
        std::string origin(req.Message[http::field::origin]);
        server::Reply reply;
        reply.version(req.Message.version());
        handler(reply, req);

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

        reply.prepare_payload();
        std::ostringstream wire;
        wire << reply;
        FUZZ_CHECK(wire.str().starts_with("HTTP/1."));
    }
    return 0;
}
