// The package's own custom action DLL (the Binary table's PackageActions).
//
// WritePrinterRole, deferred and as LocalSystem: sets one printer role in
// %ProgramData%\Korvex Clinic Bridge\printers.json from the data the package
// hands it (ParseRoleAction). The folder is made, or taken over, with its
// owner and permissions set: every user and the service read, only
// administrators and the system write; files made in it inherit that. The
// file is replaced whole through a new file beside it, so that a bridge
// reading it at start never sees half of it. What it does and why it fails
// goes to the install log.
#include <memory>
#include <string>
#include <type_traits>

#include <windows.h>
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include "packaging/printer_roles.h"

namespace {

using korvex::packaging::RoleAction;

struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
struct HandleDeleter {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleDeleter>;

// CreateFileW's handle, empty when it failed (GetLastError says why).
Handle owned(HANDLE h) { return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

class Record {
public:
    explicit Record(unsigned fields) : handle_(MsiCreateRecord(fields)) { }
    ~Record()
    {
        if (handle_)
            MsiCloseHandle(handle_);
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    MSIHANDLE Get() const { return handle_; }

private:
    MSIHANDLE handle_;
};

// Owner Administrators; protected from the parent's entries; full control for
// the system and administrators, read and execute for Users (every signed-in
// user), each inherited by files and folders within.
constexpr wchar_t kFolderSecurity[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

std::wstring wide(const std::string& text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// UTF-16 from Windows Installer to UTF-8; false for a lone surrogate.
bool utf8(const std::wstring& text, std::string& out)
{
    if (text.empty()) {
        out.clear();
        return true;
    }
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0)
        return false;
    out.assign(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return true;
}

std::string systemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::unique_ptr<void, LocalDeleter> owned(text);
    std::string out;
    if (n == 0 || !utf8(std::wstring(text, n), out))
        return "system error " + std::to_string(code);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out + " (" + std::to_string(code) + ")";
}

// One line in the install log (msiexec /l*v), as "WritePrinterRole: ...".
void logLine(MSIHANDLE install, const std::string& line)
{
    Record record(1);
    if (!record.Get())
        return;
    MsiRecordSetStringW(record.Get(), 0, L"WritePrinterRole: [1]");
    MsiRecordSetStringW(record.Get(), 1, wide(line).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.Get());
}

UINT fail(MSIHANDLE install, const std::string& line)
{
    logLine(install, "failed: " + line);
    return ERROR_INSTALL_FAILURE;
}

bool actionData(MSIHANDLE install, std::wstring& out)
{
    DWORD size = 0;
    wchar_t empty[1] = L"";
    UINT status = MsiGetPropertyW(install, L"CustomActionData", empty, &size);
    if (status != ERROR_MORE_DATA && status != ERROR_SUCCESS)
        return false;
    out.assign(static_cast<std::size_t>(size) + 1, L'\0');
    size += 1;
    if (MsiGetPropertyW(install, L"CustomActionData", out.data(), &size) != ERROR_SUCCESS)
        return false;
    out.resize(size);
    return true;
}

// The folder, made if missing, with our owner and permissions whoever made it.
DWORD secureFolder(const std::wstring& folder)
{
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return GetLastError();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSecurity, SDDL_REVISION_1, &descriptor, nullptr))
        return GetLastError();
    std::unique_ptr<void, LocalDeleter> owned(descriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    std::wstring path = folder;
    return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                     PROTECTED_DACL_SECURITY_INFORMATION,
                                 owner, nullptr, dacl, nullptr);
}

// The file's text, or empty when there is none.
DWORD readFile(const std::wstring& path, std::string& out)
{
    out.clear();
    Handle file = owned(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    char buffer[4096];
    DWORD got = 0;
    // The roles file is small; a megabyte is more than any can be.
    while (out.size() < (1u << 20)) {
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return GetLastError();
        if (got == 0)
            break;
        out.append(buffer, got);
    }
    return ERROR_SUCCESS;
}

DWORD replaceFile(const std::wstring& path, const std::string& text)
{
    const std::wstring temporary = path + L".new";
    {
        Handle file = owned(
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return GetLastError();
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD wrote = 0;
            if (!WriteFile(file.get(), text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr))
                return GetLastError();
            done += wrote;
        }
        if (!FlushFileBuffers(file.get()))
            return GetLastError();
    }
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

} // namespace

extern "C" __declspec(dllexport) UINT __stdcall WritePrinterRole(MSIHANDLE install)
{
    try {
        std::wstring wideData;
        std::string data;
        if (!actionData(install, wideData))
            return fail(install, "the action's data cannot be read");
        if (!utf8(wideData, data))
            return fail(install, "a printer's queue name holds a lone UTF-16 surrogate");
        auto action = korvex::packaging::ParseRoleAction(data);
        if (!action)
            return fail(install, action.error().Message());

        std::wstring folder = wide(action->Folder);
        while (!folder.empty() && folder.back() == L'\\')
            folder.pop_back();
        if (DWORD error = secureFolder(folder); error != ERROR_SUCCESS)
            return fail(install, "the folder " + action->Folder + ": " + systemMessage(error));
        const std::wstring path = folder + L"\\printers.json";
        std::string existing;
        if (DWORD error = readFile(path, existing); error != ERROR_SUCCESS)
            return fail(install, "reading printers.json: " + systemMessage(error));

        auto merged = korvex::packaging::SetRole(existing, action->Setting);
        if (!merged)
            return fail(install, merged.error().Message());
        if (merged->Changed)
            if (DWORD error = replaceFile(path, merged->Text); error != ERROR_SUCCESS)
                return fail(install, "writing printers.json: " + systemMessage(error));
        for (const auto& note : merged->Notes)
            logLine(install, note);
        return ERROR_SUCCESS;
    } catch (const std::exception& e) {
        // Nothing may cross into Windows Installer.
        return fail(install, e.what());
    }
}
