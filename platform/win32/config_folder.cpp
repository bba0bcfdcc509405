#include "platform/config_folder.h"

#include <memory>
#include <string>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/common.h"

namespace korvex::platform {

namespace {

struct CoTaskMemDeleter {
    void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

} // namespace

base::Expected<std::filesystem::path> MachineConfigFolder()
{
    // The known folder rather than the environment variable: a service's
    // environment need not carry it, and it can be moved off C:.
    wchar_t* raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::unique_ptr<wchar_t, CoTaskMemDeleter> folder(raw); // freed even when the call failed
    if (FAILED(hr))
        return base::Fail(base::Error("the ProgramData folder is unknown",
                                      std::error_code(static_cast<int>(hr), std::system_category())));
    return std::filesystem::path(folder.get()) / L"Korvex Clinic Bridge";
}

std::optional<std::filesystem::path> PathFromEnvironment(const char* name)
{
    const wchar_t* value = _wgetenv(win32::Wide(name).c_str());
    if (!value || !*value)
        return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace korvex::platform
