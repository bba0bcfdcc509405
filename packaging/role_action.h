#pragma once

// The data the package hands its actions that write the printers file.

#include <string_view>

#include "base/error.h"
#include "core/config/writer.h"

namespace korvex::packaging {

// The printer-role action's data, "ROLE|LANGUAGE|QUEUE": the first two never
// hold a "|", so the queue is everything after the second, whatever it holds.
base::Expected<config::RoleSetting> ParseRoleAction(std::string_view data);

// The fingerprint action's data, "READER|DPI": READER "1" turns the real
// reader on, "0" off, empty leaves it; DPI as given, empty when not.
base::Expected<config::FingerprintSetting> ParseFingerprintAction(std::string_view data);

} // namespace korvex::packaging
