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

TEST(RoleAction, TheFingerprintReaderAndItsResolution)
{
    struct Case {
        const char* data;
        config::ReaderSwitch reader;
        const char* dpi;
    };
    const Case cases[] = {
        {"1|", config::ReaderSwitch::On, ""},       {"1|500", config::ReaderSwitch::On, "500"},
        {"0|", config::ReaderSwitch::Off, ""},      {"|700", config::ReaderSwitch::Keep, "700"},
        {"1|5|0", config::ReaderSwitch::On, "5|0"}, // the writer refuses it
    };
    for (const auto& c : cases) {
        auto action = ParseFingerprintAction(c.data);
        ASSERT_TRUE(action) << c.data;
        EXPECT_EQ(action->Reader, c.reader) << c.data;
        EXPECT_EQ(action->Dpi, c.dpi) << c.data;
    }
    for (const char* bad : {"1", "yes|", "true|500", "01|"})
        EXPECT_FALSE(ParseFingerprintAction(bad)) << bad;
}

} // namespace
} // namespace korvex::packaging
