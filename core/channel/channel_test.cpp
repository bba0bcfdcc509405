#include <gtest/gtest.h>

#include "core/channel/channel.h"

namespace korvex::channel {
namespace {

TEST(Check, AcceptsOnlyTheCompiledChannelByteForByte)
{
    EXPECT_TRUE(Check(CompiledChannel).has_value());
    for (std::string_view other : {"", "PROD", "prod ", "uat", "staging"}) {
        if (other == CompiledChannel)
            continue;
        auto result = Check(other);
        ASSERT_FALSE(result.has_value()) << other;
        EXPECT_EQ(result.error().Message(), "build channel \"" + std::string(other) +
                                                "\" does not match compiled channel \"" + std::string(CompiledChannel) +
                                                "\": build with -tags uat for uat");
    }
}

TEST(Check, QuotesTheGivenChannel)
{
    auto result = Check("u\"a\\t\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message().substr(0, 30), "build channel \"u\\\"a\\\\t\\n\" does");
}

} // namespace
} // namespace korvex::channel
