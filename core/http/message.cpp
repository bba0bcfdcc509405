/*
 * Keeps a request's head in one string, the method, the target, then the field lines, and finds
 * the parts by offset. A new method or target goes through restart, which rebuilds the front and
 * carries the lines over, while add appends a line and records the first value of certain names in
 * slots. Lookups answer from a slot or walk the lines with find. ReadHead gathers views of that
 * text, which a later change to the message may leave dangling.
 */
#include "core/http/message.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/verb.hpp>

namespace korvex::http {

namespace {

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view s)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !letter(s.front()))
        return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

Target SplitTarget(std::string_view target)
{
    Target t;
    if (target.empty() || target.front() != '/') {
        auto scheme = target.find("://");
        // Only a scheme makes an absolute form: "://" inside a query does not.
        if (scheme != std::string_view::npos && isScheme(target.substr(0, scheme))) {
            t.Absolute = true;
            target.remove_prefix(scheme + 3);
            auto end = target.find_first_of("/?");
            t.Authority = target.substr(0, end);
            // With nothing after the authority, end is npos, which remove_prefix cannot take; the
            // whole rest goes and Path stays empty.
            target.remove_prefix(end == std::string_view::npos ? target.size() : end);
        }
    }
    // Only the first "?" splits: "/a?b?c" gives Query "b?c", while "/a?" and "/a" both give an
    // empty one.
    auto q = target.find('?');
    t.Path = target.substr(0, q);
    if (q != std::string_view::npos)
        t.Query = target.substr(q + 1);
    return t;
}

RequestMessage::RequestMessage(http::verb method, std::string_view target, unsigned version, std::string body)
    : method_(method), version_(version), body_(std::move(body))
{
    // Beast names the unknown verb "<unknown>", which must not become the method's text.
    restart(method == http::verb::unknown ? std::string_view() : std::string_view(to_string(method)), target);
}

void RequestMessage::method(http::verb method)
{
    method_ = method;
    restart(method == http::verb::unknown ? std::string_view() : std::string_view(to_string(method)), target());
}

void RequestMessage::method_string(std::string_view method)
{
    method_ = boost::beast::http::string_to_verb(method);
    restart(method, target());
}

// Slots need no update here, as they count from where the lines begin: "GET" with "/a" puts lines_
// at 5, with "/abc" at 7, and a Host value on the first line stays at 6.
void RequestMessage::restart(std::string_view method, std::string_view target, std::size_t room)
{
    std::string_view fields = lines();
    if (fields.empty() && text_.empty()) {
        // A fresh message, as the reader makes one for each head. A field's
        // line takes at most a quarter more than on the wire ("a:" becomes
        // "a: "), so a head of room bytes fits without growing.
        text_.reserve(std::max({room + room / 4, method.size() + target.size(), sizeof(std::string)}));
        text_.append(method).append(target);
        methodText_ = {0, static_cast<std::uint32_t>(method.size())};
        target_ = {methodText_.Size, static_cast<std::uint32_t>(target.size())};
        lines_ = methodText_.Size + target_.Size;
        return;
    }
    std::string text;
    // Past the room a string keeps inside itself, so that a move keeps the
    // text where it is.
    text.reserve(std::max({room, method.size() + target.size() + fields.size(), sizeof(std::string)}));
    text.append(method);
    text.append(target);
    text.append(fields);
    methodText_ = {0, static_cast<std::uint32_t>(method.size())};
    target_ = {methodText_.Size, static_cast<std::uint32_t>(target.size())};
    lines_ = methodText_.Size + target_.Size;
    // Replaced only now, because method, target and fields may all be views of the old text.
    text_ = std::move(text);
}

void RequestMessage::clear()
{
    constexpr std::size_t kKeptRoom = 1024;
    method_ = http::verb::unknown;
    version_ = 11;
    // Swapping with an empty string frees the buffer, whereas clear() keeps its capacity for the
    // next restart.
    if (text_.capacity() > kKeptRoom)
        std::string().swap(text_);
    else
        text_.clear();
    methodText_ = {};
    target_ = {};
    lines_ = 0;
    slots_ = {};
    slotCounts_ = {};
    std::string().swap(body_);
}

RequestMessage::Slot RequestMessage::slotOf(http::field name)
{
    switch (name) {
    case http::field::host: return kHost;
    case http::field::origin: return kOrigin;
    case http::field::sec_fetch_site: return kFetchSite;
    case http::field::expect: return kExpect;
    case http::field::content_type: return kContentType;
    case http::field::connection: return kConnection;
    case http::field::transfer_encoding: return kTransferEncoding;
    // kNone equals the number of slots, one past the end of both arrays, so callers test for it
    // before indexing.
    default: return kNone;
    }
}

// The name must hold no colon and neither text a line break, since find cuts the lines there.
// Neither may be a view of this message's text, which the appends can move.
void RequestMessage::add(http::field name, std::string_view nameText, std::string_view value)
{
    text_.append(nameText);
    text_.append(": ");
    // Where the value lies among the lines, which a new target moves.
    Span v{static_cast<std::uint32_t>(text_.size() - lines_), static_cast<std::uint32_t>(value.size())};
    text_.append(value);
    text_.append("\r\n");
    // The count rises with each field of the name but the span is stored once: two Host lines
    // leave a count of 2 and the first value.
    if (Slot slot = slotOf(name); slot != kNone && slotCounts_[slot]++ == 0)
        slots_[slot] = v;
}

void RequestMessage::insert(http::field name, std::string_view value) { add(name, to_string(name), value); }

void RequestMessage::insert(std::string_view name, std::string_view value)
{
    add(boost::beast::http::string_to_field(name), name, value);
}

void RequestMessage::set(http::field name, std::string_view value)
{
    // Dropping a line shifts those after it, so the other fields are inserted into a new message,
    // which works out slots and counts afresh. The new value ends up last, not in the old one's
    // place.
    if (count(name) > 0) {
        RequestMessage rest;
        rest.method_ = method_;
        rest.version_ = version_;
        rest.body_ = std::move(body_);
        rest.restart(method_string(), target());
        std::string_view text = to_string(name);
        for (std::string_view fields = lines(); !fields.empty();) {
            auto end = fields.find("\r\n");
            std::string_view line = fields.substr(0, end);
            fields.remove_prefix(end + 2);
            auto colon = line.find(':');
            if (!boost::beast::iequals(line.substr(0, colon), text))
                rest.insert(line.substr(0, colon), line.substr(colon + 2));
        }
        *this = std::move(rest);
    }
    insert(name, value);
}

template <typename Match>
std::string_view RequestMessage::find(Match match, std::size_t* count) const
{
    std::string_view first;
    std::size_t found = 0;
    for (std::string_view fields = lines(); !fields.empty();) {
        auto end = fields.find("\r\n");
        std::string_view line = fields.substr(0, end);
        fields.remove_prefix(end + 2);
        auto colon = line.find(':');
        if (match(line.substr(0, colon)) && found++ == 0) {
            // An empty value leaves the line "Host: " with its colon at 4; substr(6) of those 6
            // characters is still valid and empty.
            first = line.substr(colon + 2);
            if (!count)
                break;
        }
    }
    if (count)
        *count = found;
    return first;
}

std::string_view RequestMessage::operator[](http::field name) const
{
    if (Slot slot = slotOf(name); slot != kNone)
        return this->slot(slot);
    std::string_view text = to_string(name);
    return find([text](std::string_view n) { return boost::beast::iequals(n, text); }, nullptr);
}

std::string_view RequestMessage::operator[](std::string_view name) const
{
    return find([name](std::string_view n) { return boost::beast::iequals(n, name); }, nullptr);
}

std::size_t RequestMessage::count(http::field name) const
{
    if (Slot slot = slotOf(name); slot != kNone)
        return slotCounts_[slot];
    std::size_t n = 0;
    std::string_view text = to_string(name);
    // The returned value is dropped; passing &n makes the walk go on past the first match to the
    // last line.
    find([text](std::string_view f) { return boost::beast::iequals(f, text); }, &n);
    return n;
}

bool RequestMessage::keep_alive() const
{
    std::string_view connection = (*this)[http::field::connection];
    if (version_ >= 11) {
        // An absent field yields no tokens, so the version's default holds; "Upgrade, Close" ends
        // the connection, as case is ignored.
        for (auto token : boost::beast::http::token_list(connection))
            if (boost::beast::iequals(token, "close"))
                return false;
        return true;
    }
    for (auto token : boost::beast::http::token_list(connection))
        if (boost::beast::iequals(token, "keep-alive"))
            return true;
    return false;
}

HeadView ReadHead(const RequestMessage& message)
{
    HeadView h;
    h.Version = message.version();
    h.Method = message.method_string();
    std::string_view target = message.target();
    h.Target = SplitTarget(target);
    h.GlobalOptions = target == "*" && message.method_string() == "OPTIONS";
    h.Hosts = message.slotCounts_[RequestMessage::kHost];
    h.Host = message.slot(RequestMessage::kHost);
    h.Origin = message.slot(RequestMessage::kOrigin);
    h.FetchSite = message.slot(RequestMessage::kFetchSite);
    h.Expect = message.slot(RequestMessage::kExpect);
    h.ContentType = message.slot(RequestMessage::kContentType);
    // Taken from the count, so a field with an empty value still reads as present.
    h.TransferEncoding = message.slotCounts_[RequestMessage::kTransferEncoding] > 0;
    return h;
}

void WritePlainError(Reply& reply, std::string_view message, http::status status)
{
    // A length set earlier would describe another body.
    reply.erase(http::field::content_length);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.result(status);
    // Built before the reply's body is replaced, so message may be a view of the old one; "no"
    // becomes 3 bytes.
    std::string body(message);
    body += '\n';
    reply.body() = std::move(body);
}

} // namespace korvex::http
