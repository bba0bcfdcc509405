#include "platform/instance.h"

#include <atomic>

namespace korvex::platform {

namespace {

// The POSIX build has no tray to keep single: every copy is the first.
class Alone final : public SessionInstance {
public:
    bool First() const override { return true; }
    void Announce(std::int32_t serving) override { serving_ = serving; }
    std::int32_t Announced() const override { return serving_; }

private:
    std::atomic<std::int32_t> serving_{kInstanceStarting};
};

} // namespace

std::unique_ptr<SessionInstance> ClaimSessionInstance(std::string_view) { return std::make_unique<Alone>(); }

} // namespace korvex::platform
