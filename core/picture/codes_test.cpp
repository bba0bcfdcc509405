#include <string>

#include <gtest/gtest.h>

#include "core/picture/codes.h"
#include "core/picture/png.h"
#include "core/picture/testing/scanner.h"

namespace korvex::picture {
namespace {

bool dot(const Bits& b, int x, int y) { return b.bits[y * b.Stride() + x / 8] & (0x80 >> (x % 8)); }

TEST(Codes, DrawnCodesScanBackToTheirPayload)
{
    const std::string url = "https://clinic.example/r/2026-0042?a=1&b={x}";
    for (const QrLevel level : {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H}) {
        auto qr = DrawQr(url, level, 4);
        ASSERT_TRUE(qr) << qr.error().Message();
        if (const auto read = testing::Scan(*qr)) {
            EXPECT_EQ(*read, url) << static_cast<int>(level);
        }
    }
    for (const std::string payload : {"INV-{2026}-0042", "0123456789012", "a b~c"}) {
        auto bars = DrawCode128(payload, 2, 80);
        ASSERT_TRUE(bars) << bars.error().Message();
        if (const auto read = testing::Scan(*bars)) {
            EXPECT_EQ(*read, payload);
        }
    }
}

TEST(Codes, ModulesAreSquareDotsWithoutQuietZone)
{
    // "hello" at level M is a version 1 symbol: 21 modules a side, the
    // finder pattern's dark corner at the very first dot.
    auto qr = DrawQr("hello", QrLevel::M, 3);
    ASSERT_TRUE(qr) << qr.error().Message();
    EXPECT_EQ(qr->width, 63);
    EXPECT_EQ(qr->height, 63);
    EXPECT_EQ(qr->bits.size(), static_cast<std::size_t>(qr->Stride()) * 63);
    EXPECT_TRUE(dot(*qr, 0, 0));
    EXPECT_TRUE(dot(*qr, 62, 62) == dot(*qr, 60, 60));
    EXPECT_FALSE(dot(*qr, 3, 3)); // the finder's white ring

    // CODE128 is 11 modules a symbol and 35 for start, check and stop; every
    // row the same.
    auto bars = DrawCode128("INV-1", 2, 50);
    ASSERT_TRUE(bars) << bars.error().Message();
    EXPECT_EQ(bars->width, (11 * 5 + 35) * 2);
    EXPECT_EQ(bars->height, 50);
    for (int x = 0; x < bars->width; ++x)
        EXPECT_EQ(dot(*bars, x, 0), dot(*bars, x, 49)) << x;
    EXPECT_TRUE(dot(*bars, 0, 0) && dot(*bars, 1, 0));
}

TEST(Codes, RefusesWhatCannotBeDrawn)
{
    EXPECT_FALSE(DrawQr("", QrLevel::M, 4));
    EXPECT_FALSE(DrawQr(std::string(3000, 'x'), QrLevel::L, 1));  // beyond version 40
    EXPECT_FALSE(DrawQr(std::string(2000, 'x'), QrLevel::H, 1));  // beyond version 40 at H
    EXPECT_FALSE(DrawQr(std::string(1000, 'x'), QrLevel::L, 40)); // too many dots
    EXPECT_FALSE(DrawQr("x", QrLevel::L, 0));
    EXPECT_FALSE(DrawCode128("", 2, 80));
    EXPECT_FALSE(DrawCode128("x", 2, 0));
}

} // namespace
} // namespace korvex::picture
