#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/picture/png.h"
#include "core/picture/testing/png_maker.h"
#include "core/picture/tone.h"

namespace korvex::picture {
namespace {

using testing::MakePng;
using testing::PngColour;
using testing::PngShape;

std::vector<int> pixels(const Grey& g) { return {g.pixels.begin(), g.pixels.end()}; }

TEST(Png, EveryKindDecodesToGreyOnWhite)
{
    // A 3 × 2 picture: black, white, a colour, then three grey levels, in
    // each kind of PNG; what each pixel becomes on paper.
    const std::vector<std::uint8_t> palette = {0, 0, 0, 255, 255, 255, 255, 0, 0, 128, 128, 128};
    struct Case {
        const char* name;
        PngShape shape;
        std::vector<int> want;
    };
    const auto grey8 = [](int x, int y) { return std::vector<int>{y == 0 ? (x == 0 ? 0 : 255) : 64 * x + 60}; };
    const Case cases[] = {
        {"8-bit grey", {3, 2, 8, PngColour::Grey, false, grey8}, {0, 255, 255, 60, 124, 188}},
        {"8-bit grey, interlaced", {3, 2, 8, PngColour::Grey, true, grey8}, {0, 255, 255, 60, 124, 188}},
        {"16-bit grey keeps the high byte",
         {3, 2, 16, PngColour::Grey, false, [](int x, int y) { return std::vector<int>{(x + 3 * y) * 0x2A00 + 0xFF}; }},
         {0, 42, 84, 126, 168, 210}},
        {"1-bit grey",
         {3, 2, 1, PngColour::Grey, false, [](int x, int y) { return std::vector<int>{(x + y) % 2}; }},
         {0, 255, 0, 255, 0, 255}},
        // Red becomes the grey of its luminance.
        {"RGB",
         {3, 2, 8, PngColour::Rgb, false,
          [](int x, int) {
              return std::vector<int>{x ? 255 : 0, x == 1 ? 255 : 0, x == 1 ? 255 : 0};
          }},
         {0, 255, 76, 0, 255, 76}},
        {"2-bit palette",
         {3, 2, 2, PngColour::Palette, false, [](int x, int y) { return std::vector<int>{(x + y) % 4}; }, palette},
         {0, 255, 76, 255, 76, 128}},
        // Transparent is white paper, half transparent black a mid grey.
        {"palette with transparency",
         {3, 2, 8, PngColour::Palette, false, [](int x, int) { return std::vector<int>{x}; }, palette, {255, 0, 128}},
         {0, 255, 165, 0, 255, 165}},
        {"grey and alpha",
         {3, 2, 8, PngColour::GreyAlpha, false,
          [](int x, int y) {
              return std::vector<int>{0, y ? 255 : x * 127};
          }},
         {255, 128, 1, 0, 0, 0}},
        {"16-bit RGBA, interlaced",
         {3, 2, 16, PngColour::Rgba, true,
          [](int x, int y) {
              return std::vector<int>{0, 0, 0, x == 0 ? 0 : (y ? 0xFFFF : 0x8000)};
          }},
         {255, 127, 127, 255, 0, 0}},
    };
    for (const auto& c : cases) {
        auto grey = DecodePng(MakePng(c.shape));
        ASSERT_TRUE(grey) << c.name << ": " << grey.error().Message();
        EXPECT_EQ(grey->width, 3) << c.name;
        EXPECT_EQ(grey->height, 2) << c.name;
        EXPECT_EQ(pixels(*grey), c.want) << c.name;
    }
}

TEST(Png, HostileFilesAreRefusedBeforeTheyCostMemory)
{
    const auto black = [](int, int) { return std::vector<int>{0}; };
    const std::string good = MakePng({4, 4, 8, PngColour::Grey, false, black});
    std::string badZlib = good;
    badZlib[good.find("IDAT") + 4] = 0x7F; // not a deflate header
    // The header of a picture that would take 40 GB, in a file of 60 bytes.
    const std::string huge = testing::MakeHeader(100000, 100000, 8, PngColour::Grey) + testing::Chunk("IEND", "");
    const std::pair<std::string, std::string> cases[] = {
        {"", "not a PNG picture, or a damaged one"},
        {"GIF89a\x01\x00\x01\x00", "not a PNG picture, or a damaged one"},
        {huge, "the picture is 100000 × 100000 pixels; at most 4096 × 4096 and 2000000 pixels in all"},
        {MakePng({5000, 1, 8, PngColour::Grey, false, black}),
         "the picture is 5000 × 1 pixels; at most 4096 × 4096 and 2000000 pixels in all"},
        {testing::MakeHeader(1500, 1500, 1, PngColour::Grey) + good.substr(33),
         "the picture is 1500 × 1500 pixels; at most 4096 × 4096 and 2000000 pixels in all"},
        {good.substr(0, good.size() / 2), "the PNG picture is damaged (outofdata)"},
        {good.substr(0, good.find("IEND") - 20), "the PNG picture is damaged (outofdata)"},
        {badZlib, "the PNG picture is damaged (bad zlib header)"},
        // A deflate bomb: 1,000 × 1,000 pixels are a megabyte, and its 80 KB
        // of data inflate to 100 MB.
        {testing::MakeInflatingPng(1000, 1000, 100'000'000), "the PNG picture holds more data than its size needs"},
    };
    for (const auto& [file, want] : cases) {
        auto grey = DecodePng(file);
        ASSERT_FALSE(grey) << want;
        EXPECT_EQ(grey.error().Message(), want);
    }
}

TEST(Tone, ScalesDownByAreaAndNeverUp)
{
    // 4 × 2 to 2 × 1: each new pixel the mean of a 2 × 2 block.
    const Grey g{{0, 100, 200, 255, 40, 60, 0, 1}, 4, 2};
    EXPECT_EQ(pixels(ScaleDown(g.View(), 2)), (std::vector<int>{50, 114}));
    // 3 to 2 across: the middle pixel is shared half and half.
    const Grey row{{0, 90, 255}, 3, 1};
    const Grey two = ScaleDown(row.View(), 2);
    EXPECT_EQ(two.height, 1);
    EXPECT_EQ(pixels(two), (std::vector<int>{30, 200}));
    // Never up.
    EXPECT_EQ(ScaleDown(row.View(), 9).width, 3);
    EXPECT_EQ(pixels(ScaleDown(row.View(), 9)), pixels(row));
}

// The dots as rows of '#' and '.'.
std::vector<std::string> drawn(const Bits& b)
{
    std::vector<std::string> out;
    for (int y = 0; y < b.height; ++y) {
        std::string row;
        for (int x = 0; x < b.width; ++x)
            row += b.bits[static_cast<std::size_t>(y * b.Stride() + x / 8)] & (0x80 >> (x % 8)) ? '#' : '.';
        out.push_back(row);
    }
    return out;
}

TEST(Tone, ThresholdAndDitherGiveTheirFixedDots)
{
    // A horizontal ramp from black to white, 10 wide (rows past a byte).
    Grey ramp{{}, 10, 4};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x)
            ramp.pixels.push_back(static_cast<std::uint8_t>(x * 255 / 9));
    EXPECT_EQ(drawn(ToBits(ramp.View(), Toning::Threshold)),
              (std::vector<std::string>{"#####.....", "#####.....", "#####.....", "#####....."}));
    EXPECT_EQ(drawn(ToBits(ramp.View(), Toning::Dither)),
              (std::vector<std::string>{"####.#....", "###.#.#...", "####.#....", "##.#.#..#."}));
    // Mid-grey dithers to about half the dots.
    const Grey grey{std::vector<std::uint8_t>(64 * 64, 128), 64, 64};
    const Bits half = ToBits(grey.View(), Toning::Dither);
    int black = 0;
    for (const auto& row : drawn(half))
        for (const char c : row)
            black += c == '#';
    EXPECT_NEAR(black, 64 * 64 / 2, 64);
}

} // namespace
} // namespace korvex::picture
