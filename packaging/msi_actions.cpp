// The package's own custom action DLL (the Binary table's PackageActions).
//
// WritePrinterRole, deferred and as LocalSystem: sets one printer role in the
// bridge's printers file, in the folder the bridge reads it from
// (platform::MachineConfigFolder), from the data the package hands it
// (ParseRoleAction), by the file's own rules (core/config). The folder is
// made, or taken over, with its owner and permissions set: every user and the
// service read, only administrators and the system write; files made in it
// inherit that. The file is replaced whole through a new file beside it, so
// that a bridge reading it at start never sees half of it. What it does goes
// to the install log.
//
// A file the bridge would refuse once the role is set (a role or a setting it
// does not know, put there by hand) fails the install, and the file is left
// as it was: the role asked for would otherwise not print, and a note in a
// log that a silent deployment never shows would leave the clinic with
// simulated printers. The error names the file and the fault, so that IT can
// correct or remove it and install again.
#include <filesystem>
#include <memory>
#include <string>

#include <windows.h>
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include "core/config/roles.h"
#include "core/config/writer.h"
#include "packaging/role_action.h"
#include "platform/config_folder.h"
#include "platform/win32/common.h"

namespace {

using korvex::platform::win32::Handle;
using korvex::platform::win32::LocalDeleter;
using korvex::platform::win32::SystemErrorText;
using korvex::platform::win32::Utf8;
using korvex::platform::win32::Wide;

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

// One message to Windows Installer, as "WritePrinterRole: ...".
void message(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& line)
{
    Record record(1);
    if (!record.Get())
        return;
    MsiRecordSetStringW(record.Get(), 0, L"WritePrinterRole: [1]");
    MsiRecordSetStringW(record.Get(), 1, Wide(line).c_str());
    MsiProcessMessage(install, kind, record.Get());
}

// One line in the install log (msiexec /l*v).
void logLine(MSIHANDLE install, const std::string& line) { message(install, INSTALLMESSAGE_INFO, line); }

// The install fails with the line as its error: in the log, and in a dialog
// when the install shows one.
UINT fail(MSIHANDLE install, const std::string& line)
{
    message(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), "failed: " + line);
    return ERROR_INSTALL_FAILURE;
}

std::string systemMessage(DWORD code) { return SystemErrorText(code) + " (" + std::to_string(code) + ")"; }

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
        std::wstring data;
        if (!actionData(install, data))
            return fail(install, "the action's data cannot be read");
        auto setting = korvex::packaging::ParseRoleAction(Utf8(data));
        if (!setting)
            return fail(install, setting.error().Message());

        auto folder = korvex::platform::MachineConfigFolder();
        if (!folder)
            return fail(install, folder.error().Message());
        const std::string folderText = korvex::config::PathText(*folder);
        if (DWORD error = secureFolder(folder->wstring()); error != ERROR_SUCCESS)
            return fail(install, "the folder " + folderText + ": " + systemMessage(error));
        const std::filesystem::path path = *folder / korvex::config::kFileName;
        const std::string pathText = korvex::config::PathText(path);
        std::string existing;
        if (DWORD error = readFile(path.wstring(), existing); error != ERROR_SUCCESS)
            return fail(install, "reading " + pathText + ": " + systemMessage(error));

        auto merged = korvex::config::SetRole(existing, *setting);
        if (!merged) {
            if (merged.error().Cause())
                return fail(install, pathText + ": " + merged.error().Message() +
                                         ". Correct or remove that file, then install again.");
            return fail(install, merged.error().Message());
        }
        if (merged->Changed)
            if (DWORD error = replaceFile(path.wstring(), merged->Text); error != ERROR_SUCCESS)
                return fail(install, "writing " + pathText + ": " + systemMessage(error));
        for (const auto& note : merged->Notes)
            logLine(install, note);
        return ERROR_SUCCESS;
    } catch (const std::exception& e) {
        // Nothing may cross into Windows Installer.
        return fail(install, e.what());
    }
}
