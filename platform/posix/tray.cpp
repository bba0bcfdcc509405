#include "platform/tray.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace korvex::platform {

namespace {

// This system has no notification area of ours: the program stays in the
// tray's "without menu" state and the server goes on serving.
class NoTray final : public Tray {
public:
    void Run(std::function<void()>, std::function<void()>) override
    {
        log::Print("system tray not available on this platform; serving without a tray menu");
        std::mutex mu;
        std::unique_lock lock(mu);
        std::condition_variable never;
        never.wait(lock, [] { return false; });
    }
    void SetTooltip(std::string_view) override { }
    std::shared_ptr<base::ClickSignal> AddMenuItem(std::string_view, std::string_view) override
    {
        return std::make_shared<base::ClickSignal>();
    }
    void AddSeparator() override { }
    void Notify(std::string_view title, std::string_view text) override
    {
        log::Print(std::string(title) + ": " + std::string(text), log::Level::Warning);
    }
    void Quit() override { }
};

} // namespace

std::unique_ptr<Tray> NewTray() { return std::make_unique<NoTray>(); }

} // namespace korvex::platform
