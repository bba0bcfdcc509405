#include "core/printing/settings.h"

#include <string>

#include "core/printing/errors.h"

namespace korvex::printing {

base::Result FitsJob(std::size_t bytes, const JobsSettings& settings)
{
    if (bytes > settings.MaxJobBytes)
        return base::Fail(base::Error("the job has " + std::to_string(bytes) + " bytes, more than the " +
                                          std::to_string(settings.MaxJobBytes) + " allowed",
                                      Errc::TooLarge));
    return {};
}

} // namespace korvex::printing
