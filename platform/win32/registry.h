#pragma once

// The registry, as far as the service manager's settings need it: the
// Application log's event sources and the system's stop time-out. The
// registry's calls sit behind Registry so that a test can check what is
// read and written without touching the machine's own registry.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

#include "base/error.h"

namespace korvex::platform::win32 {

// An open registry key; closed when destroyed. Failures carry the system's
// code (SystemError).
class RegistryKey {
public:
    struct Created {
        std::unique_ptr<RegistryKey> Key;
        bool Existed = false; // the subkey was there before and was only opened
    };

    virtual ~RegistryKey() = default;
    virtual base::Expected<Created> CreateSubKey(std::string_view name, REGSAM access) = 0;
    virtual base::Result SetDWord(std::string_view name, DWORD value) = 0;
    virtual base::Result SetExpandString(std::string_view name, std::string_view value) = 0;
    // Deletes a subkey that has no subkeys of its own.
    virtual base::Result DeleteSubKey(std::string_view name) = 0;
    // A text value (REG_SZ or REG_EXPAND_SZ, unexpanded); fails for any
    // other type.
    virtual base::Expected<std::string> ReadString(std::string_view name) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // A key under HKEY_LOCAL_MACHINE.
    virtual base::Expected<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path, REGSAM access) = 0;
};

// The system's registry.
std::unique_ptr<Registry> NewRegistry();

// ServiceManager's AddEventSource, RemoveEventSource and StopTimeout, on the
// keys that Windows reads them from.
base::Result AddEventSource(Registry& registry, std::string_view name);
base::Result RemoveEventSource(Registry& registry, std::string_view name);
std::optional<std::chrono::milliseconds> StopTimeout(Registry& registry);

// "WaitToKillServiceTimeout" as milliseconds: a decimal integer in the
// signed 32-bit range, an optional sign first; nothing else.
std::optional<std::chrono::milliseconds> ParseStopTimeout(std::string_view text);

} // namespace korvex::platform::win32
