#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "core/rawport/rawport.h"

namespace korvex::rawport {

namespace {

class failureCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "korvex.rawport"; }
    std::string message(int code) const override
    {
        switch (static_cast<Failure>(code)) {
        case Failure::Unreachable: return "the printer is unreachable";
        case Failure::NoAnswer: return "the printer does not answer";
        case Failure::Closed: return "the printer closed the connection";
        }
        return "unknown raw port failure";
    }
};

// A DNS name: labels of letters, digits and '-', joined by dots.
bool hostName(std::string_view host)
{
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
        return false;
    return std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

} // namespace

const std::error_category& FailureCategory()
{
    static const failureCategory category;
    return category;
}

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
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return bad("an IPv6 address is written in brackets, [fe80::1]:9100");
    unsigned long n = 0;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        (n = std::stoul(std::string(port))) == 0 || n > 65535)
        return bad("the port must be a number from 1 to 65535");
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    if (ec && !hostName(host))
        return bad("the host must be an IP address or a name of letters, digits, '.' and '-'");
    return Address{std::string(host), static_cast<std::uint16_t>(n)};
}

} // namespace korvex::rawport
