#include "platform/win32/common.h"

#include <tlhelp32.h>

#include "base/text.h"

namespace korvex::platform::win32 {

// wchar_t is a UTF-16 unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Wide(std::string_view text)
{
    std::u16string utf16 = base::ToUTF16(text);
    return std::wstring(utf16.begin(), utf16.end());
}

std::string Utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// FormatMessage's text, US English first, then the default language.
std::string SystemErrorText(std::uint32_t code)
{
    constexpr DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        wchar_t* raw = nullptr;
        DWORD n = FormatMessageW(flags, nullptr, code, language, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
        std::unique_ptr<wchar_t, LocalDeleter> text(raw);
        if (n == 0 || !text)
            continue;
        std::wstring_view message(text.get(), n);
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
            message.remove_suffix(1);
        return Utf8(message);
    }
    return "winapi error #" + std::to_string(code);
}

namespace {

class SystemErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return SystemErrorText(static_cast<DWORD>(code)); }
    // The codes a caller tests for by meaning rather than by number.
    std::error_condition default_error_condition(int code) const noexcept override
    {
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
            return std::errc::file_exists;
        return {code, *this};
    }
};

} // namespace

const std::error_category& SystemCategory()
{
    static const SystemErrorCategory category;
    return category;
}

base::Error SystemError(DWORD code)
{
    return base::Error(SystemErrorText(code), std::error_code(static_cast<int>(code), SystemCategory()));
}

std::wstring ProcessImage(DWORD pid, DWORD* parent)
{
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
        (void)snapshot.release();
        return {};
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID != pid)
            continue;
        if (parent)
            *parent = entry.th32ParentProcessID;
        std::wstring image = entry.szExeFile;
        // szExeFile is a bare file name on Windows and may be a path under Wine.
        if (auto slash = image.find_last_of(L"\\/"); slash != std::wstring::npos)
            image.erase(0, slash + 1);
        return image;
    }
    return {};
}

base::Expected<std::wstring> ExecutablePath()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return base::Fail(SystemError(GetLastError()));
        // A full buffer means the path was cut short.
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

} // namespace korvex::platform::win32
