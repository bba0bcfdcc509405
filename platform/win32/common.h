#pragma once

// Helpers shared by the Windows implementations: the conversions between
// the program's texts, which are UTF-8, and the UTF-16 of the system's wide
// functions, the owner of a kernel handle, and the running executable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <windows.h>

#include "base/error.h"

namespace korvex::platform::win32 {

// base::ToUTF16, the bridge's one rule, so that a text reaches every wide
// function as it reaches the tray's tooltip: each byte that begins no valid
// sequence becomes one U+FFFD. (MultiByteToWideChar would make one U+FFFD of
// a whole cut-off sequence.)
std::wstring Wide(std::string_view text);
// Unpaired surrogates become U+FFFD, as WideCharToMultiByte does it.
std::string Utf8(std::wstring_view text);

struct HandleDeleter {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleDeleter>;

// For what the system allocates with LocalAlloc.
struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

// The system's message for an error code: US English first, then the
// default language, trailing line breaks removed; "winapi error #N" when the
// system has none.
std::string SystemErrorText(std::uint32_t code);

// The category of the system's error codes (GetLastError's), which knows
// which of them mean that something already exists.
const std::error_category& SystemCategory();

// The system's error for a code, with its text (SystemErrorText).
base::Error SystemError(DWORD code);

// The file name of a running process's executable (no folder), or empty
// when there is no such process; parent, when given, gets its parent's id.
std::wstring ProcessImage(DWORD pid, DWORD* parent = nullptr);

// The full path of the running executable.
base::Expected<std::wstring> ExecutablePath();

} // namespace korvex::platform::win32
