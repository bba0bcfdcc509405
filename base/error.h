#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include <tl/expected.hpp>

namespace korvex::base {

// The bridge's own errors that a caller must be able to tell apart. The
// system's errors keep the system's code and category instead.
enum class Errc {
    ServerClosed = 1, // the server was stopped, as asked
    UnknownAction,    // a service control action that does not exist
};

const std::error_category& BridgeCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), BridgeCategory()}; }

} // namespace korvex::base

template <>
struct std::is_error_code_enum<korvex::base::Errc> : std::true_type { };

namespace korvex::base {

// An error value: a message and, when the error wraps another, its cause, so
// that a caller can ask whether a given cause lies somewhere in the chain.
// The code says what the error is, for callers that must tell errors apart:
// the text is for people, and the system's texts vary with its language.
class Error {
public:
    explicit Error(std::string message, std::error_code code = {}) : message_(std::move(message)), code_(code) { }

    // An error whose message is already formatted from the cause and that
    // keeps the cause for Is().
    static Error Wrap(std::string message, Error cause)
    {
        Error e(std::move(message), cause.code_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    const std::string& Message() const { return message_; }
    const std::error_code& Code() const { return code_; }
    const Error* Cause() const { return cause_.get(); }

    // True when this error or one it wraps has the given code, or a code that
    // its category takes for the given condition (such as std::errc).
    template <typename Code>
    bool Is(Code code) const
    {
        for (const Error* e = this; e; e = e->Cause())
            if (e->code_ == code)
                return true;
        return false;
    }

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Expected = tl::expected<T, Error>;

// The result of an operation that returns nothing but may fail.
using Result = Expected<void>;

inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

} // namespace korvex::base
