#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvex::base {

// An error value: a message and, when the error wraps another, its cause, so
// that a caller can ask whether a given cause lies somewhere in the chain.
// Errors of the operating system also carry the system's code.
class Error {
public:
    explicit Error(std::string message, long code = 0) : message_(std::move(message)), code_(code) {}

    // An error whose message is already formatted from the cause and that
    // keeps the cause for Is().
    static Error Wrap(std::string message, Error cause)
    {
        Error e(std::move(message), cause.code_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    const std::string& Message() const { return message_; }
    long Code() const { return code_; }
    const Error* Cause() const { return cause_.get(); }

    // True when this error or one it wraps has the given message.
    bool Is(std::string_view message) const
    {
        for (const Error* e = this; e; e = e->Cause())
            if (e->message_ == message)
                return true;
        return false;
    }

private:
    std::string message_;
    long code_ = 0;
    std::shared_ptr<const Error> cause_;
};

template<typename T>
using Expected = tl::expected<T, Error>;

// The result of an operation that returns nothing but may fail.
using Status = Expected<void>;

inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

} // namespace korvex::base
