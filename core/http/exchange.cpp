#include "core/http/exchange.h"

#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

namespace korvex::http {

Exchange::Exchange(const Limits& limits, Budget& budget, const AdmitFunc& admit, ServeFunc serve)
    : limits_(limits), admit_(admit), serve_(std::move(serve)), reader_(limits, budget)
{ }

void Exchange::Begin()
{
    reader_.Begin();
    later_.Reset();
    ClearReply(reply_);
    phase_ = Phase::Head;
    admitted_ = false;
    failure_ = {};
    keepAlive_ = false;
    withBody_ = true;
}

Exchange::Step Exchange::Advance()
{
    switch (phase_) {
    case Phase::Head: return readHead();
    case Phase::Body: return readBody();
    case Phase::Awaiting: return awaiting();
    case Phase::Done: break;
    }
    return Step::Close;
}

bool Exchange::Prepare(boost::asio::mutable_buffer& room)
{
    failure_ = reader_.Prepare(room);
    return !failure_;
}

void Exchange::End()
{
    // The end of the stream completes nothing in a request: it cuts one
    // short, or ends a connection that was between requests.
    failure_ = reader_.End();
}

void Exchange::Fail(const error_code& ec) { failure_ = ec; }

Exchange::Step Exchange::readHead()
{
    error_code ec = failure_ ? failure_ : reader_.Parse(RequestReader::Part::Head);
    if (ec == http::error::need_more)
        return Step::ReadHead;
    if (ec)
        return failed(ec);
    const HeadView& head = reader_.Head(); // HTTP/1.x only: the parser refuses other versions
    if (auto error = HostFieldError(head))
        return refuse(http::status::bad_request, *error);
    reply_.version(head.Version);
    // "OPTIONS *" asks about the server as a whole and names no resource:
    // the server answers it itself, with an empty 200, before the gate. The
    // gate decides on the head: a refused request's body is never read, nor
    // asked for, and the connection ends after the refusal.
    if (!head.GlobalOptions) {
        if (!admit_(reply_, head))
            return reader_.Done() ? finish() : closing();
        admitted_ = true;
    }
    if (reader_.Done())
        return finish();
    if (auto reserved = reader_.ReserveBody())
        return failed(reserved);
    phase_ = Phase::Body;
    // A client that asks before it sends its body would otherwise wait for
    // its own time-out first.
    if (head.Version >= 11 && boost::beast::iequals(head.Expect, "100-continue"))
        return Step::Continue;
    return readBody();
}

Exchange::Step Exchange::readBody()
{
    error_code ec = failure_ ? failure_ : reader_.Parse(RequestReader::Part::Message);
    if (ec == http::error::need_more)
        return Step::ReadBody;
    if (ec)
        return failed(ec);
    // Past a small body, "OPTIONS *" keeps no connection: its answer goes,
    // and then the connection ends.
    if (reader_.Head().GlobalOptions && reader_.message().body().size() > limits_.GlobalOptionsBodyBytes)
        return closing();
    return finish();
}

Exchange::Step Exchange::finish()
{
    phase_ = Phase::Done;
    Request request{reader_.Release(), {}, {}, reader_.Head(), &reader_.BodyShare()};
    request.Later = &later_;
    if (admitted_) {
        if (!serve_(reply_, request))
            return Step::Close;
        if (later_.Deferred()) {
            // Its body stays held, in the budget too, until the reply is sent.
            deferred_ = std::move(request);
            phase_ = Phase::Awaiting;
            return awaiting();
        }
    }
    return answered(request);
}

Exchange::Step Exchange::awaiting()
{
    using Outcome = Deferral::Outcome;
    Outcome outcome = later_.Settled();
    if (outcome == Outcome::Waiting)
        return Step::Await;
    phase_ = Phase::Done;
    try {
        outcome = later_.Finish(reply_);
    } catch (...) {
        outcome = Outcome::Abandoned; // a broken fill loses its connection, as a broken handler does
    }
    if (outcome == Outcome::Abandoned) {
        reader_.Recycle(std::move(deferred_.Message));
        deferred_ = {};
        return Step::Close;
    }
    Step step = answered(deferred_);
    deferred_ = {};
    return step;
}

Exchange::Step Exchange::answered(Request& request)
{
    keepAlive_ = request.Message.keep_alive() && !HasCloseToken(reply_) && !FramingEndsConnection(request.Head);
    withBody_ = request.Message.method() != http::verb::head;
    reader_.Recycle(std::move(request.Message));
    return Step::Respond;
}

Exchange::Step Exchange::closing()
{
    phase_ = Phase::Done;
    keepAlive_ = false;
    withBody_ = !reader_.HeadDone() || reader_.message().method() != http::verb::head;
    return Step::Respond;
}

Exchange::Step Exchange::refuse(http::status status, std::string_view text)
{
    WritePlainError(reply_, text, status);
    return closing();
}

Exchange::Step Exchange::failed(const error_code& ec)
{
    auto error = ErrorReply(ec);
    if (!error) {
        phase_ = Phase::Done;
        return Step::Close;
    }
    // Bodies pending elsewhere end within their own time.
    if (error->first == http::status::service_unavailable)
        reply_.set(http::field::retry_after, "5");
    return refuse(error->first, error->second);
}

void Exchange::Trim()
{
    reader_.Trim();
    if (reply_.body().capacity() > kIdleReplyBytes)
        std::string().swap(reply_.body());
}

} // namespace korvex::http
