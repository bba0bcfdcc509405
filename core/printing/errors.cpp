#include "core/printing/errors.h"

#include <string>

namespace korvex::printing {

namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "printing"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::BadJobId: return "the job id is not 1 to 64 letters, digits, '.', '_' or '-'";
        case Errc::NotConfigured: return "no printer is configured for it";
        case Errc::QueueMissing: return "the printer's queue is not installed";
        case Errc::QueueFull: return "too many jobs wait for this printer";
        case Errc::TooLarge: return "the job is too large";
        case Errc::NoSpooler: return "there is no print spooler";
        case Errc::SpoolerSlow: return "the print spooler has not answered in time";
        case Errc::BadDocument: return "the document cannot be printed as it is";
        case Errc::WrongLanguage: return "the printer speaks another language";
        }
        return "printing error " + std::to_string(code);
    }
};

} // namespace

const std::error_category& PrintingCategory()
{
    static const Category category;
    return category;
}

} // namespace korvex::printing
