#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "platform/win32/common.h"

namespace korvex::platform {
namespace {

// Built only for Windows; runs under Wine too, whose message table words
// some messages differently ("Access denied." for "Access is denied.").
TEST(SystemErrorText, IsTheSystemsMessageWithoutTheLineBreak)
{
    const std::pair<std::uint32_t, std::vector<std::string>> cases[] = {
        {5, {"Access is denied.", "Access denied."}},                         // ERROR_ACCESS_DENIED
        {1073, {"The specified service already exists.", "Service exists."}}, // ERROR_SERVICE_EXISTS
        {0x2000abcd, {"winapi error #536914893"}},                            // no message for it
    };
    for (const auto& [code, texts] : cases) {
        std::string text = win32::SystemErrorText(code);
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << code << ": " << text;
    }
}

TEST(LaunchedByServiceManager, IsFalseForAProcessStartedByHand) { EXPECT_FALSE(LaunchedByServiceManager()); }

TEST(RunAsService, FailsOutsideTheServiceManager)
{
    bool started = false;
    auto s = RunAsService("KorvexBridge", {[&] {
                                               started = true;
                                               return base::Result{};
                                           },
                                           nullptr});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Code().value(), 1063); // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    EXPECT_FALSE(started);
}

} // namespace
} // namespace korvex::platform
