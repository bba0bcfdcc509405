/*
 * Shows no window: the title and text go to the log as one warning.
 */
#include "platform/message_box.h"

#include <string>

#include "platform/log.h"

namespace korvex::platform {

void ShowMessage(std::string_view title, std::string_view text)
{
    log::Print(std::string(title) + ": " + std::string(text), log::Level::Warning);
}

} // namespace korvex::platform
