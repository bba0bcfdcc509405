#include "platform/instance.h"

#include <string>

#include <windows.h>

#include "platform/log.h"
#include "platform/win32/common.h"

namespace korvex::platform {

namespace {

struct ViewDeleter {
    void operator()(volatile LONG* view) const { UnmapViewOfFile(const_cast<LONG*>(view)); }
};
using View = std::unique_ptr<volatile LONG, ViewDeleter>;

// A named section of one LONG in the session's own namespace ("Local\"):
// whoever creates it is the first, and the LONG is what it announces. The
// section lives while a copy holds it, so a copy that ended (even killed)
// takes it along.
class Claim final : public SessionInstance {
public:
    Claim(win32::Handle section, View view, bool first)
        : section_(std::move(section)), view_(std::move(view)), first_(first)
    { }

    bool First() const override { return first_; }
    void Announce(std::int32_t serving) override { InterlockedExchange(view_.get(), serving); }
    std::int32_t Announced() const override { return InterlockedCompareExchange(view_.get(), 0, 0); }

private:
    win32::Handle section_;
    View view_;
    const bool first_;
};

// The claim that the system refused: this copy runs as the first.
class Unclaimed final : public SessionInstance {
public:
    bool First() const override { return true; }
    void Announce(std::int32_t serving) override { InterlockedExchange(&serving_, serving); }
    std::int32_t Announced() const override { return InterlockedCompareExchange(&serving_, 0, 0); }

private:
    mutable volatile LONG serving_ = kInstanceStarting;
};

} // namespace

std::unique_ptr<SessionInstance> ClaimSessionInstance(std::string_view name)
{
    std::wstring full = L"Local\\" + win32::Wide(name);
    // Zero-filled when made: kInstanceStarting.
    win32::Handle section(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), full.c_str()));
    const DWORD made = GetLastError();
    if (!section) {
        log::Print("single instance: claim failed: " + win32::SystemErrorText(made), log::Level::Warning);
        return std::make_unique<Unclaimed>();
    }
    View view(static_cast<volatile LONG*>(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG))));
    if (!view) {
        log::Print("single instance: claim failed: " + win32::SystemErrorText(GetLastError()), log::Level::Warning);
        return std::make_unique<Unclaimed>();
    }
    return std::make_unique<Claim>(std::move(section), std::move(view), made != ERROR_ALREADY_EXISTS);
}

} // namespace korvex::platform
