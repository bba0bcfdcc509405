#include <gtest/gtest.h>

#include "platform/service_manager.h"

namespace korvex::platform {
namespace {

// No service manager starts the bridge here; the service's actions and their
// one failure are tested with the service module.
TEST(LaunchedByServiceManager, IsFalseWhereThereIsNoServiceManager) { EXPECT_FALSE(LaunchedByServiceManager()); }

} // namespace
} // namespace korvex::platform
