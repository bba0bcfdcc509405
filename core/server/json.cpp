/*
 * Writes JSON text straight into a caller's string, with no tree in between. Each Writer call
 * first lets Separate decide whether a comma is due, then appends its token; strings and keys go
 * through AppendString, which escapes them and replaces invalid UTF-8. The calls must nest
 * properly, with a Key before each value in an object, as nothing here checks the order.
 */
#include "core/server/json.h"

namespace korvex::server::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t ValidRuneLength(std::string_view s, std::size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // Must come before the continuation bytes are read: a sequence cut off by the end of the
    // string counts as invalid.
    if (i + n > s.size())
        return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    return n;
}

} // namespace

void AppendString(std::string& out, std::string_view s)
{
    out += '"';
    std::size_t start = 0; // beginning of the run of bytes copied unchanged
    // Copies the pending run up to end; the caller must then move start past the bytes it
    // replaced, or they would be output again.
    auto flush = [&](std::size_t end) { out.append(s.substr(start, end - start)); };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = ValidRuneLength(s, i);
            if (n == 0) {
                flush(i);
                out += "\\ufffd";
                start = ++i;
                continue;
            }
            // U+2028 and U+2029 end a line in JavaScript: E2 80 A8 / E2 80 A9.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80
                && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                flush(i);
                out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                start = i += 3;
                continue;
            }
            i += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        flush(i);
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
    flush(s.size());
    out += '"';
}

void Writer::Separate()
{
    // A value right after its key takes no comma, and the container's flag was already cleared by
    // the key.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_ += ',';
        // One flag per open container, true until its first element. For [1,2], the 1 finds true
        // and clears it, so the 2 finds false and writes the comma.
        first_.back() = false;
    }
}

Writer& Writer::BeginObject()
{
    Separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndObject()
{
    out_ += '}';
    // Needs a matching Begin call, as popping an empty stack is undefined. The parent's flag was
    // cleared when this object began, so its next element gets a comma.
    first_.pop_back();
    return *this;
}

Writer& Writer::BeginArray()
{
    Separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndArray()
{
    out_ += ']';
    first_.pop_back();
    return *this;
}

Writer& Writer::Key(std::string_view key)
{
    Separate();
    AppendString(out_, key);
    out_ += ':';
    afterKey_ = true;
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
    out_ += std::to_string(n);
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
    // An absent map becomes null, while a present but empty one becomes {}.
    if (!map)
        return Null();
    BeginObject();
    // std::map orders std::string keys by char_traits<char>, which compares
    // as unsigned bytes: the plain byte order wanted here.
    for (const auto& [k, v] : *map)
        Key(k).String(v);
    return EndObject();
}

} // namespace korvex::server::json
