#pragma once

// The printers' roles as printing composes and sends jobs for them: the types
// of the printers file (core/config, which reads and writes the file), under
// printing's names.

#include "core/config/roles.h"

namespace korvex::printing {

using config::ApplySettings;
using config::Language;
using config::LanguageName;
using config::Role;
using config::RoleKind;
using config::RoleName;
using config::Roles;

} // namespace korvex::printing
