#include "core/http/head.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace korvex::http {

namespace beast = boost::beast;
using beast::error_code;
using beast::http::error;

namespace {

// RFC 9110's tchar: the characters of a method and of a field's name.
constexpr std::array<bool, 256> kToken = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool isToken(char c) { return kToken[static_cast<unsigned char>(c)]; }

// The target: any byte but the controls, space and DEL.
bool isTargetChar(char c)
{
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

// A byte that ends a field's value: a control other than HTAB, or DEL.
constexpr std::array<bool, 256> kEndsValue = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = c != '\t';
    t[0x7f] = true;
    return t;
}();

bool endsValue(char c) { return kEndsValue[static_cast<unsigned char>(c)]; }

// Beast's verb for the method, the usual one first.
beast::http::verb verbOf(std::string_view method)
{
    return method == "GET" ? beast::http::verb::get : beast::http::string_to_verb(method);
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A field's name (a token, already checked) against a name in lower case
// made of letters and '-': setting the case bit maps no other token byte
// onto those.
bool isName(std::string_view name, std::string_view lower)
{
    if (name.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((name[i] | 0x20) != lower[i])
            return false;
    return true;
}

bool parseDecimal(std::string_view s, std::uint64_t& v)
{
    if (s.empty())
        return false;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || n > std::numeric_limits<std::uint64_t>::max() / 10)
            return false;
        n *= 10;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (std::numeric_limits<std::uint64_t>::max() - n < d)
            return false;
        n += d;
    }
    v = n;
    return true;
}

// The fields that the framing rules read, besides the message's slots.
enum class Kind { Other, ContentLength, TransferEncoding, Connection, ProxyConnection };

// The longest value that folded lines may make (Beast's own bound).
constexpr std::size_t kMostFolded = 4096;

} // namespace

// Reads one head; the message's friend, which fills its text and slots.
class HeadReader {
public:
    HeadReader(std::string_view in, RequestMessage* message, Framing& framing)
        : p_(in.data()), begin_(in.data()), end_(in.data() + in.size()), message_(message), framing_(framing)
    { }

    error_code Read(std::size_t& size)
    {
        if (auto ec = requestLine())
            return ec;
        for (;;) {
            if (p_ + 2 > end_)
                return error::need_more;
            if (p_[0] == '\r') {
                if (p_[1] != '\n')
                    return error::bad_line_ending;
                p_ += 2;
                size = static_cast<std::size_t>(p_ - begin_);
                return {};
            }
            if (auto ec = field())
                return ec;
        }
    }

private:
    // method SP request-target SP HTTP-version CRLF
    error_code requestLine()
    {
        const char* p = p_;
        const char* end = end_;
        const char* method = p;
        while (p < end && isToken(*p))
            ++p;
        if (p == end)
            return error::need_more;
        if (*p != ' ' || p == method)
            return error::bad_method;
        std::string_view methodText(method, static_cast<std::size_t>(p - method));
        const char* target = ++p;
        while (p < end && isTargetChar(*p))
            ++p;
        if (p == end)
            return error::need_more;
        if (*p != ' ' || p == target)
            return error::bad_target;
        std::string_view targetText(target, static_cast<std::size_t>(p - target));
        ++p;
        if (end - p < 8)
            return error::need_more;
        if (std::string_view(p, 5) != "HTTP/" || !isDigit(p[5]) || p[6] != '.' || !isDigit(p[7]))
            return error::bad_version;
        int version = 10 * (p[5] - '0') + (p[7] - '0');
        if (version < 10 || version > 11)
            return error::bad_version;
        p += 8;
        if (end - p < 2)
            return error::need_more;
        if (p[0] != '\r' || p[1] != '\n')
            return error::bad_version;
        p_ = p + 2;
        if (message_) {
            message_->method_ = verbOf(methodText);
            message_->version_ = static_cast<unsigned>(version);
            message_->restart(methodText, targetText, static_cast<std::size_t>(end_ - begin_));
        }
        return {};
    }

    // field-name ":" OWS field-value OWS CRLF, and the lines folded into it.
    error_code field()
    {
        const char* p = p_;
        const char* name = p;
        while (p < end_ && isToken(*p))
            ++p;
        if (p == end_)
            return error::need_more;
        if (*p != ':' || p == name)
            return error::bad_field;
        std::string_view nameText(name, static_cast<std::size_t>(p - name));
        p_ = p + 1;
        std::string_view value;
        if (auto ec = fieldValue(value))
            return ec;
        if (auto ec = frame(nameText, value))
            return ec;
        if (message_)
            message_->addLine(slotOf(nameText), nameText, value);
        return {};
    }

    // Leading blanks skipped, up to and through the CRLF; the value trimmed
    // of trailing blanks. Needs the byte after the CRLF, which says whether
    // the next line is folded into this one.
    error_code line(std::string_view& text)
    {
        const char* p = p_;
        const char* end = end_;
        while (p < end && isSpace(*p))
            ++p;
        const char* first = p;
        while (p < end && !endsValue(*p))
            ++p;
        if (p == end)
            return error::need_more;
        if (*p != '\r')
            return error::bad_value;
        if (end - p < 2)
            return error::need_more;
        if (p[1] != '\n')
            return error::bad_line_ending;
        const char* last = p;
        p += 2;
        if (p == end)
            return error::need_more;
        while (last > first && isSpace(last[-1]))
            --last;
        p_ = p;
        text = std::string_view(first, static_cast<std::size_t>(last - first));
        return {};
    }

    error_code fieldValue(std::string_view& value)
    {
        std::string_view text;
        // Lines folded into an empty first line give the value on their own.
        for (;;) {
            if (auto ec = line(text))
                return ec;
            if (!isSpace(*p_)) {
                value = text;
                return {};
            }
            ++p_;
            if (!text.empty())
                break;
        }
        if (text.size() > kMostFolded)
            return error::header_limit;
        folded_.assign(text);
        for (;;) {
            if (auto ec = line(text))
                return ec;
            if (!text.empty()) {
                if (folded_.size() + 1 + text.size() > kMostFolded)
                    return error::header_limit;
                folded_ += ' ';
                folded_ += text;
            }
            if (!isSpace(*p_)) {
                value = folded_;
                return {};
            }
            ++p_;
        }
    }

    static Kind kindOf(std::string_view name)
    {
        switch (name.size()) {
        case 10: return isName(name, "connection") ? Kind::Connection : Kind::Other;
        case 14: return isName(name, "content-length") ? Kind::ContentLength : Kind::Other;
        case 16: return isName(name, "proxy-connection") ? Kind::ProxyConnection : Kind::Other;
        case 17: return isName(name, "transfer-encoding") ? Kind::TransferEncoding : Kind::Other;
        default: return Kind::Other;
        }
    }

    static RequestMessage::Slot slotOf(std::string_view name)
    {
        using M = RequestMessage;
        switch (name.size()) {
        case 4: return isName(name, "host") ? M::kHost : M::kNone;
        case 6:
            if (isName(name, "origin"))
                return M::kOrigin;
            return isName(name, "expect") ? M::kExpect : M::kNone;
        case 10: return isName(name, "connection") ? M::kConnection : M::kNone;
        case 12: return isName(name, "content-type") ? M::kContentType : M::kNone;
        case 14: return isName(name, "sec-fetch-site") ? M::kFetchSite : M::kNone;
        case 17: return isName(name, "transfer-encoding") ? M::kTransferEncoding : M::kNone;
        default: return M::kNone;
        }
    }

    // The framing rules, as Beast's parser applies them to each field.
    error_code frame(std::string_view name, std::string_view value)
    {
        switch (kindOf(name)) {
        case Kind::Connection:
        case Kind::ProxyConnection:
            if (!beast::http::validate_list(beast::http::opt_token_list(value)))
                return error::bad_value;
            return {};
        case Kind::ContentLength: {
            if (framing_.Chunked)
                return error::bad_content_length;
            // A list of lengths is allowed, all of them the same.
            auto unread = 1 + std::count(value.begin(), value.end(), ',');
            beast::http::opt_token_list tokens(value);
            if (tokens.begin() == tokens.end() || !beast::http::validate_list(tokens))
                return error::bad_content_length;
            for (auto token : tokens) {
                std::uint64_t n = 0;
                if (!parseDecimal(token, n))
                    return error::bad_content_length;
                --unread;
                if (framing_.ContentLength && *framing_.ContentLength != n)
                    return error::multiple_content_length;
                framing_.ContentLength = n;
            }
            if (unread)
                return error::bad_content_length;
            return {};
        }
        case Kind::TransferEncoding: {
            if (framing_.Chunked || framing_.ContentLength)
                return error::bad_transfer_encoding;
            beast::http::token_list codings(value);
            auto chunked = std::find_if(codings.begin(), codings.end(),
                                        [](auto coding) { return beast::iequals(coding, "chunked"); });
            if (chunked != codings.end() && std::next(chunked) == codings.end())
                framing_.Chunked = true;
            return {};
        }
        case Kind::Other: return {};
        }
        return {};
    }

    const char* p_;
    const char* begin_;
    const char* end_;
    RequestMessage* message_;
    Framing& framing_;
    std::string folded_;
};

error_code ReadRequestHead(std::string_view in, RequestMessage* message, Framing& framing, std::size_t& size)
{
    return HeadReader(in, message, framing).Read(size);
}

} // namespace korvex::http
