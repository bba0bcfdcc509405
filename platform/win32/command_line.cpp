#include "platform/command_line.h"

#include <memory>

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/common.h"

namespace korvex::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    int n = 0;
    std::unique_ptr<LPWSTR, win32::LocalDeleter> args(CommandLineToArgvW(GetCommandLineW(), &n));
    // Without it, the code page's version is the best there is.
    if (!args)
        return {argv, argv + argc};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back(win32::Utf8(args.get()[i]));
    return out;
}

} // namespace korvex::platform
