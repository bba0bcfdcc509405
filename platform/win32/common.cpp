#include "platform/win32/common.h"

#include "base/text.h"
#include "platform/service_manager.h"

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
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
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
