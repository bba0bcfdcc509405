// Path cleaning and the route table: the input is a request target.
// FUZZ_VERBOSE=1 prints each redirect when replaying an input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/bridge.h"
#include "tests/fuzz/check.h"

using namespace korvex;

namespace {

constexpr std::array<std::string_view, 15> kRoutes = {"/health",
                                                      "/status",
                                                      "/api/devices",
                                                      "/api/devices/test-print",
                                                      "/api/devices/test-barcode",
                                                      "/api/devices/test-fingerprint",
                                                      "/api/devices/test-efd",
                                                      "/api/system/open-url",
                                                      "/api/printers",
                                                      "/api/print",
                                                      "/api/print/receipt",
                                                      "/api/print/label",
                                                      "/api/print/receipt/preview",
                                                      "/api/print/label/preview",
                                                      "/api/fingerprint/capture"};

http::Reply get(const http::HandlerFunc& handler, std::string_view target)
{
    http::Request req;
    req.Message.method(http::verb::get);
    req.Message.target(target);
    req.Message.set(http::field::host, "127.0.0.1:8765");
    http::Reply reply;
    handler(reply, req);
    return reply;
}

// Location may percent-encode bytes that cannot stand in a header as they
// are (as a browser would send them anyway): compare decoded.
std::string percentDecoded(std::string_view s)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const http::HandlerFunc handler = fuzz::Bridge().Handler();
    std::string_view target(reinterpret_cast<const char*>(data), size);
    // Only what a request line can carry: no controls, no space.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return 0;
    if (target.empty() || target == "*")
        return 0;

    http::Reply reply = get(handler, target);
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);

    int status = reply.result_int();
    if (target.front() == '/') {
        for (auto route : kRoutes) {
            if (path == route) {
                FUZZ_CHECK(status != 301 && status != 404);
                return 0;
            }
        }
        FUZZ_CHECK(status == 301 || status == 404);
    }
    // Any other form (absolute, or no form at all) may also be served,
    // refused for its host (403) or malformed (400).
    if (status != 301)
        return 0;

    // The redirect keeps a query that is not empty and leads to a path that
    // is clean: asking for it again is never redirected a second time.
    std::string location(reply[http::field::location]);
    if (std::getenv("FUZZ_VERBOSE"))
        std::fprintf(stderr, "target %s -> Location %s\n", std::string(target).c_str(), location.c_str());
    FUZZ_CHECK(location.starts_with("/"));
    if (q != std::string_view::npos && q + 1 < target.size())
        FUZZ_CHECK(percentDecoded(location).ends_with(percentDecoded(target.substr(q))));
    http::Reply again = get(handler, location);
    FUZZ_CHECK(again.result_int() != 301);
    return 0;
}
