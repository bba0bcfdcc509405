#include "core/http/http.h"

#include <string>
#include <utility>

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
            target.remove_prefix(end == std::string_view::npos ? target.size() : end);
        }
    }
    auto q = target.find('?');
    t.Path = target.substr(0, q);
    if (q != std::string_view::npos)
        t.Query = target.substr(q + 1);
    return t;
}

HeadView ReadHead(const RequestHead& head)
{
    HeadView h;
    h.Version = head.version();
    std::string_view target = head.target();
    h.Target = SplitTarget(target);
    h.GlobalOptions = target == "*" && head.method_string() == "OPTIONS";
    bool origin = false, fetchSite = false, expect = false;
    for (const auto& f : head) {
        switch (f.name()) {
        case http::field::host:
            if (h.Hosts++ == 0)
                h.Host = f.value();
            break;
        case http::field::origin:
            if (!std::exchange(origin, true))
                h.Origin = f.value();
            break;
        case http::field::sec_fetch_site:
            if (!std::exchange(fetchSite, true))
                h.FetchSite = f.value();
            break;
        case http::field::expect:
            if (!std::exchange(expect, true))
                h.Expect = f.value();
            break;
        case http::field::transfer_encoding: h.TransferEncoding = true; break;
        default: break;
        }
    }
    return h;
}

void WritePlainError(Reply& reply, std::string_view message, http::status status)
{
    reply.erase(http::field::content_length);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.result(status);
    std::string body(message);
    body += '\n';
    reply.body() = std::move(body);
}

} // namespace korvex::http
