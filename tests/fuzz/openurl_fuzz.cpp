// The open-URL body decoder, checked against the library's own document
// parser reading the same first JSON value, and the endpoint around it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/endpoints.h"
#include "core/api/openurl.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/fake_launcher.h"

using namespace korvex;

namespace {

bool isURLKey(std::string_view k)
{
    if (k.size() != 3)
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(k[0]) == 'u' && lower(k[1]) == 'r' && lower(k[2]) == 'l';
}

// Counts the top-level keys that fold to "url", duplicates included.
struct KeyCounter : nlohmann::json_sax<nlohmann::json> {
    int depth = 0, urlKeys = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override { return urlKeys += depth == 1 && isURLKey(k), true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// What the decoder must give, when the document alone can tell: nothing
// when several keys fold to "url" (the text order decides among them, and a
// document keeps only the last of equal keys).
enum class Expect { Fail, Value, Unknown };

Expect oracle(std::string_view body, std::string& want)
{
    if (body.starts_with("\xEF\xBB\xBF"))
        return Expect::Fail;
    nlohmann::json doc;
    std::istringstream in{std::string(body)};
    try {
        in >> doc; // reads the first value and stops, like the decoder
    } catch (const nlohmann::json::out_of_range& e) {
        // A number beyond the range of a double: the document cannot hold
        // it, while the decoder reads it as a number (the unit tests pin that).
        return e.id == 406 ? Expect::Unknown : Expect::Fail;
    } catch (const nlohmann::json::exception&) {
        return Expect::Fail;
    }
    want.clear();
    KeyCounter keys;
    nlohmann::json::sax_parse(body, &keys, nlohmann::json::input_format_t::json, false);
    if (keys.urlKeys > 1)
        return Expect::Unknown;
    if (doc.is_null())
        return Expect::Value;
    if (!doc.is_object())
        return Expect::Fail;
    const nlohmann::json* member = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (isURLKey(it.key()))
            member = &it.value();
    }
    if (!member || member->is_null())
        return Expect::Value;
    if (!member->is_string())
        return Expect::Fail;
    want = member->get<std::string>();
    return Expect::Value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> got = api::DecodeOpenURLRequest(body);

    std::string want;
    switch (oracle(body, want)) {
    case Expect::Fail: FUZZ_CHECK(!got); break;
    case Expect::Value: FUZZ_CHECK(got && *got == want); break;
    case Expect::Unknown: break;
    }

    // The endpoint launches exactly the decoded web address, or nothing.
    static const api::Endpoints endpoints([] {
        api::Config config;
        config.Registry = plugin::NewRegistry();
        config.Launch = fuzz::Launch;
        return config;
    }());
    http::Request req;
    req.Message.method(http::verb::post);
    req.Message.target("/api/system/open-url");
    req.Message.body() = std::string(body);
    http::Reply reply;
    int before = fuzz::launches;
    api::HandleOpenURL(endpoints, reply, req);
    bool web = got && (got->starts_with("http://") || got->starts_with("https://"));
    if (web) {
        FUZZ_CHECK(reply.result_int() == 200 && fuzz::launches == before + 1 && fuzz::lastLaunch == *got);
        FUZZ_CHECK(reply.body() == "{\"status\":\"ok\"}\n");
    } else {
        FUZZ_CHECK(reply.result_int() == 400 && fuzz::launches == before);
        FUZZ_CHECK(reply.body() == (got && !got->empty() ? "Only HTTP/HTTPS URLs allowed\n" : "Invalid URL payload\n"));
    }
    return 0;
}
