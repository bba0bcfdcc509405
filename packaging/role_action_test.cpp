#include <gtest/gtest.h>

#include "packaging/role_action.h"

namespace korvex::packaging {
namespace {

TEST(RoleAction, TheQueueIsEverythingAfterTheSecondBar)
{
    auto action = ParseRoleAction(R"(label|tspl|TSC | "1" |)");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->Role, "label");
    EXPECT_EQ(action->Language, "tspl");
    EXPECT_EQ(action->Queue, R"(TSC | "1" |)");

    auto none = ParseRoleAction("receipt||");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Role, "receipt");
    EXPECT_TRUE(none->Language.empty() && none->Queue.empty());

    EXPECT_FALSE(ParseRoleAction("receipt"));
    EXPECT_FALSE(ParseRoleAction("receipt|Queue"));
}

} // namespace
} // namespace korvex::packaging
