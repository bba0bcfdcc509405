#include "core/config/errors.h"

#include <string>

namespace korvex::config {

namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "config"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::RolesUnreadable: return "the printers file cannot be read";
        case Errc::RolesBadJSON: return "the printers file is not JSON";
        case Errc::RolesBadShape: return "the printers file is not shaped as {\"roles\": {...}}";
        case Errc::UnknownRole: return "unknown printer role";
        case Errc::UnknownLanguage: return "unknown printer language";
        case Errc::QueueNotText: return "the queue name is not text";
        case Errc::AddressNotValid: return "the printer address is not host:port";
        case Errc::NoPrinter: return "the role names neither a queue nor an address";
        case Errc::BadSetting: return "a printer setting is out of range";
        }
        return "printers file error " + std::to_string(code);
    }
};

} // namespace

const std::error_category& ConfigCategory()
{
    static const Category category;
    return category;
}

} // namespace korvex::config
