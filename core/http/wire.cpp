#include "core/http/wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace korvex::http {

namespace beast = boost::beast;

namespace {

// The most one read from the socket may bring.
constexpr std::size_t kReadStep = 64 * 1024;
// A read buffer that grew past this for one large request is given back
// once it is empty, so that a connection left idle afterwards stays small.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// The room of a connection's read buffer, and of a request's body, that the
// budget does not count: enough for a usual request, so that a full budget
// still lets every connection below the connection limit be answered, small
// bodies included.
constexpr std::size_t kFreeBufferBytes = 4 * 1024;
constexpr std::size_t kFreeBodyBytes = 4 * 1024;
// A body's first room, so that a small body does not grow in many steps.
constexpr std::size_t kFirstBodyBytes = 512;

class BudgetCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "korvex.budget"; }
    std::string message(int) const override { return "the request buffer budget is spent"; }
};

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per
// thread.
std::string_view httpDate()
{
    using namespace std::chrono;
    struct Cache {
        std::int64_t second = -1;
        std::array<char, 32> text{};
        int length = 0;
    };
    thread_local Cache cache;
    auto now = floor<seconds>(system_clock::now());
    if (now.time_since_epoch().count() != cache.second) {
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        auto day = floor<days>(now);
        year_month_day ymd{day};
        hh_mm_ss hms{now - day};
        cache.length = std::snprintf(cache.text.data(), cache.text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
                                     kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                                     static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                     static_cast<int>(hms.seconds().count()));
        cache.second = now.time_since_epoch().count();
    }
    return {cache.text.data(), static_cast<std::size_t>(cache.length)};
}

} // namespace

error_code BudgetSpent()
{
    static const BudgetCategory category;
    return {1, category};
}

RequestParser::RequestParser(RequestMessage& message, Share& bodyHeld, std::uint64_t bodyLimit,
                             std::size_t chunkLineBytes)
    : message_(message), held_(bodyHeld), most_(bodyLimit), chunkLineBytes_(chunkLineBytes)
{ }

void RequestParser::on_request_impl(http::verb method, text methodText, text target, int version, error_code&)
{
    message_.method_ = method;
    message_.version_ = static_cast<unsigned>(version);
    message_.restart(methodText, target, headRoom_);
}

void RequestParser::on_response_impl(int, text, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field name, text nameText, text value, error_code&)
{
    // The fields of a chunked body's trailer section come here as well: they
    // are not merged into the head (nothing here reads them), whose views
    // the server holds by now.
    if (!is_header_done())
        message_.add(name, nameText, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&)
{
    declared_ = length ? *length : 0;
}

std::size_t RequestParser::on_body_impl(text body, error_code& ec)
{
    if (!grow(body.size(), ec))
        return 0;
    message_.body().append(body.data(), body.size()); // within the room grow made
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, text extensions, error_code& ec)
{
    // Extensions past the line limit that arrived whole are refused here;
    // the reader refuses a line that has not yet arrived whole.
    if (extensions.size() > chunkLineBytes_)
        ec = http::error::bad_chunk_extension;
    else if (size == 0)
        LastChunkLineEnd = extensions.data() + extensions.size() + 2;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, text body, error_code& ec)
{
    return on_body_impl(body, ec);
}

bool RequestParser::grow(std::size_t n, error_code& ec)
{
    std::string& text = message_.body();
    if (n <= text.capacity() - text.size())
        return true;
    // Doubles, up to the declared length or the body limit: what a client
    // declares is never reserved before it arrives (its length is taken from
    // the budget instead, see RequestReader::Parse).
    std::size_t need = text.size() + n;
    std::uint64_t most = declared_ ? declared_ : most_;
    std::size_t grown = std::max(
        need, static_cast<std::size_t>(std::min<std::uint64_t>(std::max(2 * text.capacity(), kFirstBodyBytes), most)));
    if (!held_.AtLeast(grown)) {
        ec = BudgetSpent();
        return false;
    }
    // A fresh string takes exactly the room asked for (the old one's own
    // growth could double past the share).
    std::string more;
    more.reserve(grown);
    more.append(text);
    text.swap(more);
    return true;
}

RequestReader::RequestReader(const Limits& limits, Budget& budget)
    // Room for the most that the limits let the parser hold back, and one read.
    : limits_(limits),
      bufferHeld_(budget, kFreeBufferBytes),
      bodyHeld_(budget, kFreeBodyBytes),
      buffer_(kReadStep + limits.HeadBytes + limits.ChunkLineBytes + 8)
{ }

void RequestReader::Begin()
{
    message_.clear();
    parser_.emplace(message_, bodyHeld_, limits_.BodyBytes, limits_.ChunkLineBytes);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.HeadBytes));
    parser_->body_limit(limits_.BodyBytes);
    bodyHeld_.AtMost(0);
    bodyBegun_ = false;
    headBytes_ = 0;
    head_ = {};
}

error_code RequestReader::Parse(Part part)
{
    RequestParser& p = *parser_;
    if (part == Part::Message) {
        if (auto ec = ReserveBody())
            return ec;
    }
    for (;;) {
        if (part == Part::Head ? p.is_header_done() : p.is_done())
            return {};
        if (buffer_.size() == 0)
            return http::error::need_more;
        bool inHead = !p.is_header_done();
        auto input = buffer_.data();
        if (!inHead && p.chunked()) {
            // The parser waits for a whole chunk-size line, and after the
            // last chunk for the whole trailer section, before it takes any of
            // it: it is given no more than those limits allow, so that what it
            // holds back is checked below before it can grow.
            std::size_t most =
                2 + limits_.ChunkLineBytes + (limits_.HeadBytes - std::min(headBytes_, limits_.HeadBytes)) + 4;
            input = boost::asio::buffer(input, most);
        }
        error_code ec;
        p.LastChunkLineEnd = nullptr;
        if (inHead)
            p.headRoom(std::min(input.size(), limits_.HeadBytes));
        std::size_t taken = p.put(input, ec);
        if (p.LastChunkLineEnd && !ec) {
            // The trailer section arrived whole, in what the parser just took.
            auto end = static_cast<const char*>(input.data()) + taken;
            if (headBytes_ + static_cast<std::size_t>(end - p.LastChunkLineEnd) > limits_.HeadBytes + 2)
                return http::error::header_limit;
        }
        buffer_.consume(taken);
        if (inHead) {
            // The limit counts from the start of the request line (Beast's
            // own counts from the end of it).
            headBytes_ += taken;
            if (headBytes_ > limits_.HeadBytes)
                return http::error::header_limit;
            if (p.is_header_done()) {
                head_ = ReadHead(message_);
                if (head_.TransferEncoding && !p.chunked())
                    return http::error::bad_transfer_encoding;
            }
        }
        if (ec == http::error::need_more || (!ec && taken == 0)) {
            if (auto held = checkHeld())
                return held;
            if (input.size() == buffer_.size())
                return http::error::need_more;
            continue; // the parser was given only part of what is there
        }
        if (ec)
            return ec;
    }
}

// What the parser holds back in the buffer, waiting for the rest of it.
error_code RequestReader::checkHeld() const
{
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const RequestParser& p = *parser_;
    if (!p.is_header_done())
        return headBytes_ + held.size() > limits_.HeadBytes ? http::error::header_limit : error_code{};
    if (!p.chunked())
        return {};
    // The line break that ends the last chunk's data is taken with the next
    // chunk-size line. A complete line that the parser still holds is the
    // last chunk's, waiting for its trailer section.
    if (held.starts_with("\r\n"))
        held.remove_prefix(2);
    auto eol = held.find("\r\n");
    std::size_t line = eol == std::string_view::npos ? held.size() : eol + 2;
    if (line > limits_.ChunkLineBytes)
        return http::error::bad_chunk_extension;
    if (eol != std::string_view::npos && headBytes_ + (held.size() - line) > limits_.HeadBytes)
        return http::error::header_limit;
    return {};
}

error_code RequestReader::ReserveBody()
{
    if (bodyBegun_ || !HeadDone() || Done())
        return {};
    bodyBegun_ = true;
    if (auto length = parser_->content_length(); length && !bodyHeld_.AtLeast(static_cast<std::size_t>(*length)))
        return BudgetSpent();
    return {};
}

error_code RequestReader::Prepare(boost::asio::mutable_buffer& room)
{
    std::size_t n = beast::read_size(buffer_, kReadStep);
    if (n == 0)
        return http::error::buffer_overflow;
    std::size_t size = buffer_.size();
    if (n > buffer_.capacity() - size) {
        // The buffer grows, as flat_buffer grows it.
        std::size_t grown = std::min(buffer_.max_size(), std::max(2 * size, size + n));
        if (!bufferHeld_.AtLeast(grown))
            return BudgetSpent();
    }
    room = buffer_.prepare(n);
    return {};
}

error_code RequestReader::End()
{
    // The end of the stream completes nothing in a request: it cuts one
    // short, or ends a connection that was between requests.
    if (!parser_->got_some())
        return buffer_.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    error_code ec;
    parser_->put_eof(ec);
    return ec;
}

void RequestReader::Trim()
{
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) {
        buffer_.shrink_to_fit();
        bufferHeld_.AtMost(0);
    }
}

std::optional<std::pair<http::status, std::string_view>> ErrorReply(const error_code& ec)
{
    if (ec == http::error::header_limit)
        return {{http::status::request_header_fields_too_large, "431 Request Header Fields Too Large"}};
    if (ec == http::error::body_limit)
        return {{http::status::payload_too_large, "413 Request Entity Too Large"}};
    if (ec == BudgetSpent())
        return {{http::status::service_unavailable, "503 Service Unavailable"}};
    if (ec.category() != error_code(http::error::bad_method).category())
        return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    return {{http::status::bad_request, "400 Bad Request"}};
}

void ClearReply(Reply& reply)
{
    reply.clear();
    reply.result(http::status::ok);
    reply.reason({});
    reply.version(11);
    reply.body().clear();
}

void Frame(Reply& reply, bool keepAlive)
{
    unsigned code = reply.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) {
        reply.body().clear();
        reply.erase(http::field::content_length);
        reply.erase(http::field::transfer_encoding);
        reply.set(http::field::date, httpDate());
    } else {
        reply.set(http::field::date, httpDate());
        reply.prepare_payload();
    }
    reply.keep_alive(keepAlive);
}

bool FramingEndsConnection(const HeadView& head) { return head.Version < 11 && head.TransferEncoding; }

bool HasCloseToken(const Reply& reply)
{
    auto it = reply.find(http::field::connection);
    if (it == reply.end())
        return false;
    for (auto token : http::token_list(it->value()))
        if (beast::iequals(token, "close"))
            return true;
    return false;
}

namespace {

// Appends to a string through room on the stack: a usual head goes in one
// append instead of one per piece.
class HeadWriter {
public:
    explicit HeadWriter(std::string& out) : out_(out) { }

    // Inlined, so that the pieces of known size are copied without a call.
    [[gnu::always_inline]] void append(const char* data, std::size_t size)
    {
        if (size > sizeof(room_) - used_) {
            flush();
            if (size > sizeof(room_)) {
                out_.append(data, size);
                return;
            }
        }
        std::memcpy(room_ + used_, data, size);
        used_ += size;
    }
    [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
    void flush()
    {
        out_.append(room_, used_);
        used_ = 0;
    }
    // Forgets what was not yet flushed.
    void drop() { used_ = 0; }

private:
    std::string& out_;
    char room_[512];
    std::size_t used_ = 0;
};

template <typename Out>
void appendStatusLine(Out& out, const Reply& reply)
{
    unsigned version = reply.version();
    unsigned code = reply.result_int();
    std::string_view reason = reply.reason();
    const char status[] = {'H',
                           'T',
                           'T',
                           'P',
                           '/',
                           static_cast<char>('0' + version / 10 % 10),
                           '.',
                           static_cast<char>('0' + version % 10),
                           ' ',
                           static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10),
                           static_cast<char>('0' + code % 10),
                           ' '};
    out.append(status, sizeof status);
    out.append(reason);
    out.append("\r\n", 2);
}

bool isFraming(http::field name)
{
    return name == http::field::date || name == http::field::content_length || name == http::field::connection ||
           name == http::field::transfer_encoding;
}

} // namespace

void Serialize(std::string& out, const Reply& reply, bool withBody)
{
    appendStatusLine(out, reply);
    for (const auto& field : reply) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
    if (withBody)
        out.append(reply.body());
}

void WriteReply(std::string& out, Reply& reply, bool keepAlive, bool withBody)
{
    unsigned code = reply.result_int();
    bool bodiless = code / 100 == 1 || code == 204 || code == 304;
    std::size_t start = out.size();
    HeadWriter w(out);
    appendStatusLine(w, reply);
    for (const auto& field : reply) {
        if (isFraming(field.name())) {
            w.drop();
            out.resize(start);
            Frame(reply, keepAlive);
            Serialize(out, reply, withBody);
            return;
        }
        w.append(field.name_string());
        w.append(": ", 2);
        w.append(field.value());
        w.append("\r\n", 2);
    }
    // As Frame sets them: the date, the length (but for a status without a
    // body), and a Connection field where the version's default differs.
    w.append("Date: ", 6);
    w.append(httpDate());
    w.append("\r\n", 2);
    if (bodiless) {
        reply.body().clear();
    } else {
        char digits[24];
        auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, reply.body().size());
        w.append("Content-Length: ", 16);
        w.append(digits, static_cast<std::size_t>(end - digits));
        w.append("\r\n", 2);
    }
    bool http10 = reply.version() < 11;
    if (keepAlive && http10)
        w.append("Connection: keep-alive\r\n", 24);
    else if (!keepAlive && !http10)
        w.append("Connection: close\r\n", 19);
    w.append("\r\n", 2);
    w.flush();
    if (withBody)
        out.append(reply.body());
}

std::optional<std::string_view> HostFieldError(const HeadView& head)
{
    if (head.Hosts > 1)
        return "400 Bad Request: too many Host headers";
    if (head.Hosts == 0 && head.Version >= 11)
        return "400 Bad Request: missing required Host header";
    return std::nullopt;
}

} // namespace korvex::http
