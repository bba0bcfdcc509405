/*
 * Registers and removes event sources of the Application log and reads the system's stop time-out.
 * The three operations work only through the Registry and RegistryKey interfaces: they open a
 * parent key under HKEY_LOCAL_MACHINE with the rights for that one step, then act on the key they
 * get back. Win32Registry and Win32Key carry this out with the system's calls, turn its codes into
 * errors and close each key when its object goes. AddEventSource and RemoveEventSource pass errors
 * on, while StopTimeout reduces them to an empty result.
 */
#include "platform/win32/registry.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include "platform/win32/common.h"

namespace korvex::platform::win32 {

namespace {

constexpr std::string_view kEventLogKey = R"(SYSTEM\CurrentControlSet\Services\EventLog\Application)";
constexpr std::string_view kControlKey = R"(SYSTEM\CurrentControlSet\Control)";
constexpr std::string_view kStopTimeoutValue = "WaitToKillServiceTimeout";
// Its messages 1 to 1000 are "%1" alone.
constexpr std::string_view kEventMessageFile = R"(%SystemRoot%\System32\EventCreate.exe)";
// 1, 2 and 4 combined: 7.
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// HKEY is itself a pointer type, so a unique_ptr to what it points at can own the key with this
// deleter.
struct KeyDeleter {
    void operator()(HKEY h) const { RegCloseKey(h); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyDeleter>;

// The registry functions return their code instead of setting the last error.
base::Result registryResult(LSTATUS code)
{
    if (code != ERROR_SUCCESS)
        return base::Fail(SystemError(static_cast<DWORD>(code)));
    return {};
}

class Win32Key final : public RegistryKey {
public:
    explicit Win32Key(KeyHandle h) : h_(std::move(h)) { }

    base::Expected<Created> CreateSubKey(std::string_view name, REGSAM access) override
    {
        HKEY sub = nullptr;
        DWORD disposition = 0;
        // The call opens the subkey if it is already there and succeeds either way; only the
        // disposition tells the two apart.
        if (auto s = registryResult(RegCreateKeyExW(h_.get(), Wide(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                    access, nullptr, &sub, &disposition));
            !s)
            return base::Fail(s.error());
        return Created{std::make_unique<Win32Key>(KeyHandle(sub)), disposition == REG_OPENED_EXISTING_KEY};
    }
    base::Result SetDWord(std::string_view name, DWORD value) override
    {
        return registryResult(RegSetValueExW(h_.get(), Wide(name).c_str(), 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&value), sizeof value));
    }
    base::Result SetExpandString(std::string_view name, std::string_view value) override
    {
        std::wstring data = Wide(value);
        // The size is in bytes and counts the terminating null: 37 characters of text give (37 +
        // 1) * 2 = 76.
        return registryResult(RegSetValueExW(h_.get(), Wide(name).c_str(), 0, REG_EXPAND_SZ,
                                             reinterpret_cast<const BYTE*>(data.c_str()),
                                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))));
    }
    base::Result DeleteSubKey(std::string_view name) override
    {
        return registryResult(RegDeleteKeyW(h_.get(), Wide(name).c_str()));
    }
    base::Expected<std::string> ReadString(std::string_view name) override
    {
        std::wstring valueName = Wide(name);
        // Room for 64 characters, or 128 bytes, at first; a longer value takes another pass.
        std::wstring buf(64, L'\0');
        for (;;) {
            DWORD type = 0;
            // Set anew on each pass, because the call overwrites it with the size of the data.
            DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
            LSTATUS code = RegQueryValueExW(h_.get(), valueName.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(buf.data()), &size);
            if (code == ERROR_MORE_DATA) {
                // The size is now the number of bytes needed. The extra character covers an odd
                // count: 201 bytes give 100 + 1 characters. The query is repeated in a loop
                // because the value may have grown in between.
                buf.resize(size / sizeof(wchar_t) + 1);
                continue;
            }
            if (code != ERROR_SUCCESS)
                return base::Fail(SystemError(static_cast<DWORD>(code)));
            if (type != REG_SZ && type != REG_EXPAND_SZ)
                return base::Fail(SystemError(ERROR_UNSUPPORTED_TYPE));
            // The stored text may or may not carry its terminating null.
            buf.resize(size / sizeof(wchar_t));
            // "5000" stored with its null is 10 bytes, so 5 characters, of which the last is
            // dropped here. Only nulls at the end go; one inside the text stays.
            while (!buf.empty() && buf.back() == L'\0')
                buf.pop_back();
            return Utf8(buf);
        }
    }

private:
    KeyHandle h_;
};

class Win32Registry final : public Registry {
public:
    base::Expected<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path, REGSAM access) override
    {
        HKEY h = nullptr;
        if (auto s = registryResult(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, access, &h)); !s)
            return base::Fail(s.error());
        return std::make_unique<Win32Key>(KeyHandle(h));
    }
};

} // namespace

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Win32Registry>(); }

// Each step returns at its first failure, and nothing is rolled back: the key and the values
// written so far stay.
base::Result AddEventSource(Registry& registry, std::string_view name)
{
    auto parent = registry.OpenLocalMachineKey(kEventLogKey, KEY_CREATE_SUB_KEY);
    if (!parent)
        return base::Fail(parent.error());
    auto sub = (*parent)->CreateSubKey(name, KEY_SET_VALUE);
    if (!sub)
        return base::Fail(sub.error());
    // An existing source is refused before the first write, so its values are not overwritten.
    if (sub->Existed)
        return base::Fail(
            base::Error(std::string(kEventLogKey) + "\\" + std::string(name) + " registry key already exists",
                        std::make_error_code(std::errc::file_exists)));
    RegistryKey& key = *sub->Key;
    if (auto s = key.SetDWord("CustomSource", 1); !s)
        return s;
    // Written as an expandable string because the path starts with %SystemRoot%, which is left for
    // the reader to expand.
    if (auto s = key.SetExpandString("EventMessageFile", kEventMessageFile); !s)
        return s;
    return key.SetDWord("TypesSupported", kTypesSupported);
}

// Removing a source that does not exist is an error, passed on from DeleteSubKey.
base::Result RemoveEventSource(Registry& registry, std::string_view name)
{
    auto parent = registry.OpenLocalMachineKey(kEventLogKey, KEY_SET_VALUE);
    if (!parent)
        return base::Fail(parent.error());
    return (*parent)->DeleteSubKey(name);
}

// A refused key, a missing value, a value of another type and malformed text all end as nullopt,
// so the caller cannot tell them apart.
std::optional<std::chrono::milliseconds> StopTimeout(Registry& registry)
{
    auto key = registry.OpenLocalMachineKey(kControlKey, KEY_READ);
    if (!key)
        return std::nullopt;
    auto text = (*key)->ReadString(kStopTimeoutValue);
    if (!text)
        return std::nullopt;
    return ParseStopTimeout(*text);
}

std::optional<std::chrono::milliseconds> ParseStopTimeout(std::string_view text)
{
    // The check runs on a copy of the view without its sign, while the text keeps the sign for the
    // conversion. "+-5" leaves "-5" here and fails on the second sign; it would otherwise pass as
    // -5 once the plus is stripped below.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars accepts a leading minus but not a plus. The text cannot be empty here, since it
    // held at least one digit.
    if (text.front() == '+')
        text.remove_prefix(1);
    std::int32_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms, 10);
    // Catches what the digit check lets through: "2147483648" is all digits but out of range for
    // 32 bits.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

} // namespace korvex::platform::win32
