#pragma once

namespace korvex::platform {
} // namespace korvex::platform
