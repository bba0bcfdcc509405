#include "platform/launcher.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace korvex::platform {

void OpenWithDefaultHandler(std::string_view address)
{
    std::wstring wide;
    if (!address.empty()) {
        int size = MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), nullptr, 0);
        wide.resize(static_cast<std::size_t>(size));
        MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), wide.data(), size);
    }

    // The shell may hand the address to an extension that it reaches through
    // COM, so this thread needs COM, single-threaded as the shell expects.
    // A thread that already has it in the other model keeps it (the launch
    // works there too); only what succeeds here is undone.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // The address is the "file" of the shell's open action: one argument,
    // read by no command interpreter. The browser is not waited for, and the
    // outcome is not reported.
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);

    if (SUCCEEDED(com))
        CoUninitialize();
}

} // namespace korvex::platform
