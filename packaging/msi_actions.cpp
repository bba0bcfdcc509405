// The package's own custom action DLL (the Binary table's PackageActions).
//
// WritePrinterRole and WriteFingerprintReader, deferred and as LocalSystem:
// set one printer role, or the fingerprint reader, in the bridge's printers
// file, in the folder the bridge reads it from
// (platform::MachineConfigFolder), from the data the package hands them
// (role_action.h), by the file's own rules (core/config). The folder is
// made, or taken over, with its owner and permissions set: every user and the
// service read, only administrators and the system write; files made in it
// inherit that. The file is replaced whole through a new file beside it, so
// that a bridge reading it at start never sees half of it. What they do goes
// to the install log.
//
// A file the bridge would refuse once the setting is made (a role or a
// setting it does not know, put there by hand) fails the install, and the
// file is left as it was: the role asked for would otherwise not print, and
// a note in a log that a silent deployment never shows would leave the
// clinic with simulated devices. The error names the file and the fault, so
// that IT can correct or remove it and install again; a property the bridge
// would refuse (a resolution out of its range) fails it the same way, naming
// the property.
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

// One run of an action, which speaks to Windows Installer as "NAME: ...".
class Action {
public:
    Action(MSIHANDLE install, const wchar_t* name) : install_(install), name_(name) { }

    // One line in the install log (msiexec /l*v).
    void Log(const std::string& line) const { message(INSTALLMESSAGE_INFO, line); }

    // The install fails with the line as its error: in the log, and in a
    // dialog when the install shows one.
    UINT Fail(const std::string& line) const
    {
        message(INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), "failed: " + line);
        return ERROR_INSTALL_FAILURE;
    }

private:
    void message(INSTALLMESSAGE kind, const std::string& line) const
    {
        Record record(1);
        if (!record.Get())
            return;
        MsiRecordSetStringW(record.Get(), 0, (std::wstring(name_) + L": [1]").c_str());
        MsiRecordSetStringW(record.Get(), 1, Wide(line).c_str());
        MsiProcessMessage(install_, kind, record.Get());
    }

    MSIHANDLE install_;
    const wchar_t* name_;
};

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

// The printers file read, merged by merge (existing text to merged file)
// and written back when it changed. propertyFault prefixes a failure of the
// setting itself (one without a cause in the file), naming what IT gave.
template <typename Merge>
UINT updateFile(const Action& action, const std::string& propertyFault, Merge merge)
{
    auto folder = korvex::platform::MachineConfigFolder();
    if (!folder)
        return action.Fail(folder.error().Message());
    const std::string folderText = korvex::config::PathText(*folder);
    if (DWORD error = secureFolder(folder->wstring()); error != ERROR_SUCCESS)
        return action.Fail("the folder " + folderText + ": " + systemMessage(error));
    const std::filesystem::path path = *folder / korvex::config::kFileName;
    const std::string pathText = korvex::config::PathText(path);
    std::string existing;
    if (DWORD error = readFile(path.wstring(), existing); error != ERROR_SUCCESS)
        return action.Fail("reading " + pathText + ": " + systemMessage(error));

    korvex::base::Expected<korvex::config::MergedFile> merged = merge(existing);
    if (!merged) {
        if (merged.error().Cause())
            return action.Fail(pathText + ": " + merged.error().Message() +
                               ". Correct or remove that file, then install again.");
        return action.Fail(propertyFault + merged.error().Message());
    }
    if (merged->Changed)
        if (DWORD error = replaceFile(path.wstring(), merged->Text); error != ERROR_SUCCESS)
            return action.Fail("writing " + pathText + ": " + systemMessage(error));
    for (const auto& note : merged->Notes)
        action.Log(note);
    return ERROR_SUCCESS;
}

// The action's data, parsed by parse, then the file updated with set.
template <typename Parse, typename Set>
UINT runAction(MSIHANDLE install, const wchar_t* name, const std::string& propertyFault, Parse parse, Set set)
{
    const Action action(install, name);
    try {
        std::wstring data;
        if (!actionData(install, data))
            return action.Fail("the action's data cannot be read");
        auto setting = parse(Utf8(data));
        if (!setting)
            return action.Fail(setting.error().Message());
        return updateFile(action, propertyFault, [&](const std::string& existing) { return set(existing, *setting); });
    } catch (const std::exception& e) {
        // Nothing may cross into Windows Installer.
        return action.Fail(e.what());
    }
}

} // namespace

extern "C" __declspec(dllexport) UINT __stdcall WritePrinterRole(MSIHANDLE install)
{
    return runAction(install, L"WritePrinterRole", "", korvex::packaging::ParseRoleAction, korvex::config::SetRole);
}

extern "C" __declspec(dllexport) UINT __stdcall WriteFingerprintReader(MSIHANDLE install)
{
    return runAction(install, L"WriteFingerprintReader", "FINGERPRINT_DPI: ", korvex::packaging::ParseFingerprintAction,
                     korvex::config::SetFingerprint);
}
