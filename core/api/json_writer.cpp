#include "core/api/json_writer.h"

#include <array>
#include <charconv>

#include "base/text.h"

namespace korvex::api::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes that stand in a JSON string as they are.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return plain;
}();

} // namespace

void AppendString(std::string& out, std::string_view s)
{
    const std::size_t n = s.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    std::size_t start = 0; // beginning of the run of bytes copied unchanged
    for (std::size_t i = 0;;) {
        while (i < n && kPlain[static_cast<unsigned char>(s[i])])
            ++i;
        if (i == n)
            break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t rune;
            std::size_t len = base::DecodeUTF8(s, i, rune);
            // U+2028 and U+2029 end a line in JavaScript: E2 80 A8 / E2 80 A9.
            bool lineEnd = len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
            if (len != 0 && !lineEnd) {
                i += len;
                continue;
            }
            out.append(s.data() + start, i - start);
            if (len == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 3;
            }
            start = i;
            continue;
        }
        out.append(s.data() + start, i - start);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        start = ++i;
    }
    out.append(s.data() + start, n - start);
    out += '"';
}

void Writer::Separate()
{
    if (needComma_)
        out_ += ',';
    needComma_ = true; // for whatever follows the value that is about to be written
}

Writer& Writer::BeginObject()
{
    Separate();
    out_ += '{';
    needComma_ = false;
    return *this;
}

Writer& Writer::EndObject()
{
    out_ += '}';
    needComma_ = true;
    return *this;
}

Writer& Writer::BeginArray()
{
    Separate();
    out_ += '[';
    needComma_ = false;
    return *this;
}

Writer& Writer::EndArray()
{
    out_ += ']';
    needComma_ = true;
    return *this;
}

Writer& Writer::Key(std::string_view key)
{
    Separate();
    AppendString(out_, key);
    out_ += ':';
    needComma_ = false; // the value follows the colon
    return *this;
}

Writer& Writer::String(std::string_view s)
{
    Separate();
    AppendString(out_, s);
    return *this;
}

Writer& Writer::Bool(bool b)
{
    Separate();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::Int(std::int64_t n)
{
    Separate();
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, end);
    return *this;
}

Writer& Writer::Null()
{
    Separate();
    out_ += "null";
    return *this;
}

Writer& Writer::StringMap(const std::optional<std::map<std::string, std::string>>& map)
{
    if (!map)
        return Null();
    BeginObject();
    // std::map orders std::string keys by char_traits<char>, which compares
    // as unsigned bytes: the plain byte order wanted here.
    for (const auto& [k, v] : *map)
        Key(k).String(v);
    return EndObject();
}

std::string& BeginReply(Reply& reply)
{
    reply.set(http::field::content_type, "application/json");
    reply.body().clear();
    return reply.body();
}

void WriteReply(Reply& reply, std::string body) { BeginReply(reply) = std::move(body); }

void WriteRefusal(Reply& reply, http::status status, std::string_view code, std::string_view message)
{
    std::string body;
    Writer(body)
        .BeginObject()
        .Key("code")
        .String(code)
        .Key("message")
        .String(message)
        .Key("status")
        .String("error")
        .EndObject()
        .Finish();
    reply.result(status);
    WriteReply(reply, std::move(body));
}

} // namespace korvex::api::json
