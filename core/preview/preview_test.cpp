#include <gtest/gtest.h>

#include "core/compose/receipt.h"
#include "core/preview/preview.h"

namespace korvex::preview {
namespace {

// Rows of the picture that hold at least one black dot, as [first, last] runs.
std::vector<std::pair<int, int>> inkedRows(const Picture& p)
{
    std::vector<std::pair<int, int>> runs;
    const int stride = (p.Width + 7) / 8;
    for (int y = 0; y < p.Height; ++y) {
        bool ink = false;
        for (int i = 0; i < stride && !ink; ++i)
            ink = p.Bits[static_cast<std::size_t>(y) * stride + i] != 0;
        if (!ink)
            continue;
        if (!runs.empty() && runs.back().second == y - 1)
            runs.back().second = y;
        else
            runs.emplace_back(y, y);
    }
    return runs;
}

Picture drawReceipt(std::string_view json, Paper paper = {})
{
    auto receipt = compose::ParseReceipt(json);
    EXPECT_TRUE(receipt) << receipt.error().Message();
    auto bytes = compose::WriteEscPos(*receipt, {paper.WidthDots, paper.Table, 0});
    EXPECT_TRUE(bytes);
    return DrawEscPos(bytes->Bytes, paper);
}

TEST(Receipt, LinesFallOnTheirRows)
{
    const Picture p = drawReceipt(R"({"lines": [{"text": "Hello"}, {"text": "World", "height": 2}, {"text": "x"}]})");
    EXPECT_EQ(p.Width, 576);
    EXPECT_EQ(p.Height, 30 + 48 + 30);
    const auto runs = inkedRows(p);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs[0].first, 0);
    EXPECT_LT(runs[0].second, 24);
    EXPECT_GE(runs[1].first, 30);
    EXPECT_LT(runs[1].second, 78);
    EXPECT_GE(runs[2].first, 78);
}
} // namespace
} // namespace korvex::preview
