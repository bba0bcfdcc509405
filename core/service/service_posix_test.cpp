#include <gtest/gtest.h>

#include "core/service/service.h"

namespace korvex::service {
namespace {

// Built only where there is no service manager: the actions fail with one
// message, and the action text is still checked first.
TEST(ServiceWithoutServiceManager, EveryActionFailsWithOneMessage)
{
    auto svc = NewService();
    ASSERT_TRUE(svc);
    for (std::string action : {"install", "uninstall", "start", "stop", "restart"}) {
        auto s = (*svc)->Control(action);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), "Failed to " + action +
                                           " Korvex Clinic Bridge Service: the service manager is only available on "
                                           "Windows");
    }
    EXPECT_EQ((*svc)->Control("Stop").error().Message(),
              "Failed to Stop Korvex Clinic Bridge Service: Unknown action Stop");
}

} // namespace
} // namespace korvex::service
