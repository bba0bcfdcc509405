#include "core/config/address.h"

#include <algorithm>

namespace korvex::config {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool letterOrDigit(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A DNS name: labels of letters, digits and '-', joined by dots. Dotted
// IPv4 addresses are among them.
bool hostName(std::string_view host)
{
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
        return false;
    return std::ranges::all_of(host, [](char c) { return letterOrDigit(c) || c == '.' || c == '-'; });
}

// Four decimal numbers from 0 to 255, joined by dots.
bool ipv4(std::string_view text)
{
    for (int part = 0; part < 4; ++part) {
        std::size_t n = 0;
        unsigned value = 0;
        while (n < text.size() && n < 4 && digit(text[n]))
            value = value * 10 + static_cast<unsigned>(text[n++] - '0');
        if (n == 0 || n > 3 || value > 255)
            return false;
        text.remove_prefix(n);
        if (part < 3) {
            if (text.empty() || text.front() != '.')
                return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

// An IPv6 address in its text forms: eight groups of up to four hex digits,
// one run of zero groups written "::", the last two groups as dotted IPv4,
// and a zone after '%' ("fe80::1%eth0").
bool ipv6(std::string_view text)
{
    if (auto zone = text.find('%'); zone != std::string_view::npos) {
        std::string_view id = text.substr(zone + 1);
        if (id.empty() ||
            !std::ranges::all_of(id, [](char c) { return letterOrDigit(c) || c == '.' || c == '_' || c == '-'; }))
            return false;
        text = text.substr(0, zone);
    }
    int groups = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
        if (text.empty())
            return true;
    }
    for (;;) {
        const auto colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!ipv4(group))
                return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4 || !std::ranges::all_of(group, hexDigit))
            return false;
        ++groups;
        if (colon == std::string_view::npos)
            break;
        text.remove_prefix(colon + 1);
        if (text.starts_with(':')) {
            if (compressed)
                return false;
            compressed = true;
            text.remove_prefix(1);
            if (text.empty())
                break;
        } else if (text.empty()) {
            return false;
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

} // namespace

std::string Address::Text() const
{
    const bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

base::Expected<Address> ParseAddress(std::string_view text)
{
    const auto bad = [&](std::string_view why) {
        return base::Fail("address \"" + std::string(text) + "\": " + std::string(why));
    };
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return bad("must be host:port");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    bool bracketed = false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        bracketed = true;
    } else if (host.find(':') != std::string_view::npos) {
        return bad("an IPv6 address is written in brackets, [fe80::1]:9100");
    }
    unsigned long n = 0;
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, digit) ||
        (n = std::stoul(std::string(port))) == 0 || n > 65535)
        return bad("the port must be a number from 1 to 65535");
    if (!(bracketed && ipv6(host)) && !hostName(host))
        return bad("the host must be an IP address or a name of letters, digits, '.' and '-'");
    return Address{std::string(host), static_cast<std::uint16_t>(n)};
}

} // namespace korvex::config
