#include "platform/message_box.h"

#include <windows.h>

#include "platform/win32/common.h"

namespace korvex::platform {

void ShowMessage(std::string_view title, std::string_view text)
{
    // Set to the foreground: the program was just started by the user, who
    // waits for its answer, and has no window of its own before this one.
    MessageBoxW(nullptr, win32::Wide(text).c_str(), win32::Wide(title).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

} // namespace korvex::platform
