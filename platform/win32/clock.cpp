#include "platform/clock.h"

#include <windows.h>

namespace korvex::platform {

namespace {

// 100 ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr long long kEpochDelta = 116444736000000000LL;

long long fileTimeTicks(const SYSTEMTIME& st)
{
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

} // namespace

LocalTime ToLocal(std::chrono::system_clock::time_point t)
{
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    long long ticks = secs * 10000000LL + kEpochDelta;
    FILETIME utcFt{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    FileTimeToSystemTime(&utcFt, &utc);
    // The zone's rules for the year of that very instant, daylight saving
    // included; without a zone the call applies this year's rules to every
    // year. (SystemTimeToTzSpecificLocalTimeEx would do the same, but Wine
    // only has a stub of it that aborts the program.)
    TIME_ZONE_INFORMATION zone{};
    if (!GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
        !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local))
        SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    int offset = static_cast<int>((fileTimeTicks(local) - fileTimeTicks(utc)) / 10000000LL);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, offset};
}

} // namespace korvex::platform
