#include "core/rawport/rawport.h"

namespace korvex::rawport {

namespace {

class RawPortFailureCategory final : public std::error_category {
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

} // namespace

const std::error_category& FailureCategory()
{
    static const RawPortFailureCategory category;
    return category;
}

} // namespace korvex::rawport
