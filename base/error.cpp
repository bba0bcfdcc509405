#include "base/error.h"

namespace korvex::base {

namespace {

class BridgeErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "korvex"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::ServerClosed: return "server closed";
        case Errc::UnknownAction: return "unknown action";
        }
        return "unknown error";
    }
};

} // namespace

const std::error_category& BridgeCategory()
{
    static const BridgeErrorCategory category;
    return category;
}

} // namespace korvex::base
