#include "core/api/openurl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/api/endpoints.h"
#include "core/api/json_writer.h"

namespace korvex::api {

namespace {

// Follows the events of the first JSON value of the body. Only members of the
// top-level object are looked at; values nested deeper are skipped. Returning
// false from an event ends the parse as a failure.
class URLReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string URL;

    bool null() override { return true; } // top-level null and "url": null both leave the field
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override
    {
        if (depth_ == 0)
            return false;
        if (depth_ == 1 && urlMember_)
            URL = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return depth_ > 0 && open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        // Letter case folds by ASCII alone: no other character folds to one of "url".
        if (depth_ == 1)
            urlMember_ = boost::beast::iequals(name, "url");
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        NumberOutOfRange = e.id == kNumberOverflow;
        return false;
    }

    // The parse failed on a number beyond the range of a double, which the
    // parser cannot step over.
    bool NumberOutOfRange = false;

private:
    // A number or boolean: never a record, never the url's text.
    bool scalar() const { return depth_ > 0 && !(depth_ == 1 && urlMember_); }

    bool open()
    {
        if (depth_ == 1 && urlMember_)
            return false;
        ++depth_;
        return true;
    }

    bool close()
    {
        --depth_;
        return true;
    }

    // nlohmann's "number overflow" out_of_range error.
    static constexpr int kNumberOverflow = 406;

    std::size_t depth_ = 0;  // of the containers open around the next event
    bool urlMember_ = false; // the member being read in the top-level object is "url"
};

// The JSON text with every number beyond the range of a double written as 0:
// such a number is still a number, as every member but "url" may be.
std::string withNumbersInRange(std::string_view text)
{
    auto numeric = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && numeric(text[end]))
                ++end;
            std::string number(text.substr(i, end - i));
            double value = std::strtod(number.c_str(), nullptr);
            out.append(std::isinf(value) ? std::string_view("0") : std::string_view(number));
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> DecodeOpenURLRequest(std::string_view body)
{
    // The parser would skip a byte order mark; a JSON decoder that reads the
    // body as it comes takes it for a syntax error.
    if (body.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    URLReader reader;
    // Not strict: the parse stops after the first value and never looks at
    // what follows it.
    if (nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, false))
        return std::move(reader.URL);
    if (!reader.NumberOutOfRange)
        return std::nullopt;
    URLReader again;
    if (!nlohmann::json::sax_parse(withNumbersInRange(body), &again, nlohmann::json::input_format_t::json, false))
        return std::nullopt;
    return std::move(again.URL);
}

void HandleOpenURL(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    if (request.Message.method_string() != "POST") {
        WritePlainError(reply, "Method not allowed", http::status::method_not_allowed);
        return;
    }

    auto url = DecodeOpenURLRequest(request.Message.body());
    if (!url || url->empty()) {
        WritePlainError(reply, "Invalid URL payload", http::status::bad_request);
        return;
    }
    if (!base::IsWebAddress(*url)) {
        WritePlainError(reply, "Only HTTP/HTTPS URLs allowed", http::status::bad_request);
        return;
    }

    // Refused rather than handed to a launcher that would drop it unseen:
    // "ok" means the address went to the system whole.
    if (url->size() > kMaxOpenURLBytes) {
        WritePlainError(reply, "URL too long", http::status::bad_request);
        return;
    }
    if (url->find('\0') != std::string::npos) {
        WritePlainError(reply, "URL contains NUL", http::status::bad_request);
        return;
    }

    // The browser would open on another user's desktop (theirs, or one
    // that is locked), where the one who asked never sees it: that user's
    // pages reach this bridge because their own could not take the port.
    if (endpoints.ClientDesktop(request.Connection) == platform::ClientDesktop::Other) {
        std::string body;
        json::Writer(body)
            .BeginObject()
            .Key("message")
            .String("The address would open on another user's desktop")
            .Key("status")
            .String("error")
            .EndObject()
            .Finish();
        json::WriteReply(reply, std::move(body));
        reply.result(http::status::forbidden);
        return;
    }

    endpoints.Launch(*url);

    std::string body;
    json::Writer(body).BeginObject().Key("status").String("ok").EndObject().Finish();
    json::WriteReply(reply, std::move(body));
}

} // namespace korvex::api
