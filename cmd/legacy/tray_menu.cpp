#include "cmd/legacy/tray_menu.h"

#include <cstdlib>

namespace korvex::legacy {

void RunTray(platform::Tray& tray, std::int32_t)
{
    tray.Run([] {}, [] { std::_Exit(0); });
}

} // namespace korvex::legacy
