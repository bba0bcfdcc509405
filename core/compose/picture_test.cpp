#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/compose/label.h"
#include "core/compose/receipt.h"
#include "core/compose/testing/escpos_reader.h"
#include "core/compose/testing/tspl_reader.h"
#include "core/picture/testing/png_maker.h"
#include "core/picture/testing/scanner.h"

namespace korvex::compose {
namespace {

using picture::Bits;
using picture::testing::MakePng;
using picture::testing::PngColour;
using Transcript = std::vector<std::string>;

std::string base64(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// The dots as rows of '#' and '.', cut to width × height.
std::vector<std::string> drawn(const Bits& b, int width = -1, int height = -1)
{
    std::vector<std::string> out;
    for (int y = 0; y < (height < 0 ? b.height : height); ++y) {
        std::string row;
        for (int x = 0; x < (width < 0 ? b.width : width); ++x)
            row += b.bits[static_cast<std::size_t>(y * b.Stride() + x / 8)] & (0x80 >> (x % 8)) ? '#' : '.';
        out.push_back(row);
    }
    return out;
}

bool blank(const Bits& b, int fromX, int fromY)
{
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x)
            if ((x >= fromX || y >= fromY) &&
                (b.bits[static_cast<std::size_t>(y * b.Stride() + x / 8)] & (0x80 >> (x % 8))))
                return false;
    return true;
}

// A 20 × 10 logo: a frame and a diagonal, black on a transparent ground.
const std::string logo = MakePng({20, 10, 8, PngColour::Rgba, false, [](int x, int y) {
                                      const bool black = x == 0 || y == 0 || x == 19 || y == 9 || x == 2 * y;
                                      return std::vector<int>{0, 0, 0, black ? 255 : 0};
                                  }});
const std::vector<std::string> logoDots = [] {
    std::vector<std::string> rows;
    for (int y = 0; y < 10; ++y) {
        std::string row;
        for (int x = 0; x < 20; ++x)
            row += x == 0 || y == 0 || x == 19 || y == 9 || x == 2 * y ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}();

base::Expected<Composed> compose(const std::string& lines, ReceiptFormat format)
{
    auto receipt = ParseReceipt(R"({"lines": [)" + lines + "]}");
    if (!receipt)
        return base::Fail(receipt.error());
    return WriteEscPos(*receipt, format);
}

ReceiptFormat with(ImageCommand command, CodesAs codes = CodesAs::Native)
{
    return {576, CodeTable::UTF8, 0, codes, command};
}

TEST(ReceiptPicture, EachCommandPrintsTheSameDotsWhereTheLineAligns)
{
    struct Case {
        ImageCommand command;
        std::string entry;
    };
    const Case cases[] = {
        {ImageCommand::Raster, "[center picture 24x10 raster]"},
        {ImageCommand::Graphics, "[center picture 20x10 graphics]"},
        {ImageCommand::Column, "[center picture 24x24 column]"},
    };
    for (const auto& c : cases) {
        auto composed =
            compose(R"({"text": "Zahanati"}, {"image": ")" + base64(logo) + R"("}, {"text": "end"})", with(c.command));
        ASSERT_TRUE(composed) << composed.error().Message();
        EXPECT_EQ(testing::ReadEscPos(composed->Bytes, CodeTable::UTF8), (Transcript{"Zahanati", c.entry, "end"}));
        const auto pictures = testing::ReadEscPosPictures(composed->Bytes);
        ASSERT_EQ(pictures.size(), 1u) << c.entry;
        EXPECT_EQ(drawn(pictures[0], 20, 10), logoDots) << c.entry;
        EXPECT_TRUE(blank(pictures[0], 20, 10)) << c.entry;
    }
}

TEST(ReceiptPicture, TallPicturesGoInBandsThatJoinBackWhole)
{
    // 300 rows: three raster or graphics bands, thirteen stripes.
    const std::string tall = MakePng(
        {16, 300, 1, PngColour::Grey, false, [](int x, int y) { return std::vector<int>{(x + y) % 3 ? 1 : 0}; }});
    for (const auto command : {ImageCommand::Raster, ImageCommand::Graphics, ImageCommand::Column}) {
        auto composed = compose(R"({"image": ")" + base64(tall) + R"(", "align": "left"})", with(command));
        ASSERT_TRUE(composed) << composed.error().Message();
        const auto pictures = testing::ReadEscPosPictures(composed->Bytes);
        ASSERT_EQ(pictures.size(), 1u);
        const auto rows = drawn(pictures[0], 16, 300);
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], (x + y) % 3 ? '.' : '#')
                    << static_cast<int>(command) << " " << x << "," << y;
        EXPECT_TRUE(blank(pictures[0], 16, 300));
    }
    // The bands' own commands: GS v 0 three times, GS ( L store and print
    // three times each.
    const auto count = [](const std::string& bytes, const std::string& what) {
        std::size_t n = 0;
        for (auto at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(
        count(compose(R"({"image": ")" + base64(tall) + R"("})", with(ImageCommand::Raster))->Bytes, "\x1d\x76\x30"),
        3u);
    EXPECT_EQ(count(compose(R"({"image": ")" + base64(tall) + R"("})", with(ImageCommand::Graphics))->Bytes,
                    std::string("\x1d(L\x02\x00\x30\x32", 7)),
              3u);
}

TEST(ReceiptPicture, ThresholdAndDitherGiveTheirGoldenDots)
{
    // A ramp from black to white, 10 × 4 grey.
    const std::string ramp =
        MakePng({10, 4, 8, PngColour::Grey, false, [](int x, int) { return std::vector<int>{x * 255 / 9}; }});
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"threshold", {"#####.....", "#####.....", "#####.....", "#####....."}},
        {"dither", {"####.#....", "###.#.#...", "####.#....", "##.#.#..#."}},
    };
    for (const auto& [mode, want] : cases) {
        auto composed =
            compose(R"({"image": ")" + base64(ramp) + R"(", "mode": ")" + mode + R"("})", with(ImageCommand::Raster));
        ASSERT_TRUE(composed) << composed.error().Message();
        const auto pictures = testing::ReadEscPosPictures(composed->Bytes);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(drawn(pictures[0], 10, 4), want) << mode;
    }
}

TEST(ReceiptPicture, WiderThanThePaperIsScaledDownByArea)
{
    // 1,152 pixels of 2-pixel stripes on 576-dot paper: every dot is the
    // mean of two equal pixels, so the stripes come out 1 dot wide.
    const std::string wide = MakePng(
        {1152, 20, 8, PngColour::Grey, false, [](int x, int) { return std::vector<int>{(x / 2) % 2 ? 255 : 0}; }});
    for (const ReceiptFormat format : {with(ImageCommand::Raster), ReceiptFormat{384, CodeTable::UTF8, 0}}) {
        auto composed = compose(R"({"image": ")" + base64(wide) + R"("})", format);
        ASSERT_TRUE(composed) << composed.error().Message();
        const auto pictures = testing::ReadEscPosPictures(composed->Bytes);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].width, format.PaperWidthDots);
        EXPECT_EQ(pictures[0].height, (20 * format.PaperWidthDots + 576) / 1152);
        if (format.PaperWidthDots == 576) {
            EXPECT_EQ(drawn(pictures[0], 8, 1)[0], "#.#.#.#.");
        }
    }
}

TEST(ReceiptPicture, HostilePicturesArePrintedRightOrRefusedByLine)
{
    const auto black = [](int, int) { return std::vector<int>{0}; };
    const std::string good = MakePng({4, 4, 8, PngColour::Grey, false, black});
    std::string badZlib = good;
    badZlib[good.find("IDAT") + 4] = 0x7F;
    const auto line = [](const std::string& png) { return R"({"image": ")" + base64(png) + R"("})"; };
    const std::string tallLine = line(MakePng({100, 1900, 1, PngColour::Grey, false, black}));
    struct Case {
        const char* name;
        std::string lines;
        std::string error;         // empty: printed
        int width = 0, height = 0; // the dots printed
    };
    const Case cases[] = {
        {"huge size declared in a small file",
         line(picture::testing::MakeHeader(100000, 100000, 8, PngColour::Grey) + picture::testing::Chunk("IEND", "")),
         "lines[0].image: the picture is 100000 × 100000 pixels; at most 4096 × 4096 and 2000000 pixels in all"},
        {"truncated", line(good.substr(0, good.size() / 2)), "lines[0].image: the PNG picture is damaged (outofdata)"},
        {"corrupt", line(badZlib), "lines[0].image: the PNG picture is damaged (bad zlib header)"},
        {"not a PNG", line("GIF89a;"), "lines[0].image: not a PNG picture, or a damaged one"},
        {"deflate bomb", line(picture::testing::MakeInflatingPng(1000, 1000, 50'000'000)),
         "lines[0].image: the PNG picture holds more data than its size needs"},
        {"not base64", R"({"image": "iVBOR w0KGgo="})", "lines[0].image: must be a PNG file in standard base64"},
        {"not a text", R"({"image": 7})", "lines[0].image: must be a PNG file in base64"},
        {"over the file limit", R"({"image": ")" + std::string(1100000, 'A') + R"("})",
         "lines[0].image: the PNG file is larger than 768 KiB"},
        {"too tall", line(MakePng({100, 2500, 1, PngColour::Grey, false, black})),
         "lines[0].image: the picture would be 2500 dots tall on paper 100 dots wide; at most 2000"},
        {"too tall once scaled to the paper", line(MakePng({700, 2500, 1, PngColour::Grey, false, black})),
         "lines[0].image: the picture would be 2057 dots tall on paper 576 dots wide; at most 2000"},
        {"too many rows together", tallLine + "," + tallLine + "," + tallLine + "," + tallLine,
         "lines[3].image: the receipt's pictures would take more than 6000 dots of paper together"},
        {"a bad mode", R"({"image": ")" + base64(good) + R"(", "mode": "sepia"})",
         R"(lines[0].mode: must be one of "threshold", "dither")"},
        {"16-bit", line(MakePng({5, 3, 16, PngColour::Grey, false, black})), "", 8, 3},
        {"palette",
         line(MakePng({5,
                       3,
                       4,
                       PngColour::Palette,
                       false,
                       [](int, int) { return std::vector<int>{1}; },
                       {255, 255, 255, 0, 0, 0}})),
         "", 8, 3},
        {"interlaced", line(MakePng({30, 30, 8, PngColour::Grey, true, black})), "", 32, 30},
        {"alpha",
         line(MakePng({5, 3, 8, PngColour::GreyAlpha, false,
                       [](int, int) {
                           return std::vector<int>{0, 0};
                       }})),
         "", 8, 3},
        {"wider than the paper", line(MakePng({2000, 10, 1, PngColour::Grey, false, black})), "", 576, 3},
    };
    for (const auto& c : cases) {
        auto composed = compose(c.lines, with(ImageCommand::Raster));
        if (!c.error.empty()) {
            ASSERT_FALSE(composed) << c.name;
            EXPECT_EQ(composed.error().Message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(composed) << c.name << ": " << composed.error().Message();
        const auto pictures = testing::ReadEscPosPictures(composed->Bytes);
        ASSERT_EQ(pictures.size(), 1u) << c.name;
        EXPECT_EQ(pictures[0].width, c.width) << c.name;
        EXPECT_EQ(pictures[0].height, c.height) << c.name;
    }
}

TEST(ReceiptPicture, CodesDrawnAsPicturesScanBack)
{
    const std::string url = "https://clinic.example/r/2026-0042?a=1&b={x}";
    for (const auto command : {ImageCommand::Raster, ImageCommand::Graphics, ImageCommand::Column}) {
        std::string lines;
        for (const char* ecc : {"L", "M", "Q", "H"})
            lines += R"({"qr": ")" + url + R"(", "ecc": ")" + ecc + R"(", "size": 4},)";
        lines += R"({"barcode": "INV-{2026}-0042"})";
        auto composed = compose(lines, with(command, CodesAs::Image));
        ASSERT_TRUE(composed) << composed.error().Message();
        const auto transcript = testing::ReadEscPos(composed->Bytes, CodeTable::UTF8);
        ASSERT_EQ(transcript.size(), 6u);
        EXPECT_EQ(transcript.back(), "[center] INV-{2026}-0042"); // the text under the bars
        const auto pictures = testing::ReadEscPosPictures(composed->Bytes);
        ASSERT_EQ(pictures.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            if (const auto read = picture::testing::Scan(pictures[i])) {
                EXPECT_EQ(*read, i < 4 ? url : "INV-{2026}-0042") << static_cast<int>(command) << " " << i;
            }
        }
    }
    // A code too large for the paper is refused by its line.
    auto big = compose(R"({"text": "a"}, {"qr": ")" + std::string(500, 'x') + R"(", "size": 16})",
                       with(ImageCommand::Raster, CodesAs::Image));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "lines[1].qr: at size 16 the code is 1360 dots wide, the paper 576");
}

TEST(ReceiptPicture, LogoPrintsTheStoredPicture)
{
    auto composed = compose(R"({"logo": 3}, {"text": "a"})", {576, CodeTable::UTF8, 0});
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->Bytes, std::string("\x1b@\x1cp\x03\x00", 6) + "a\n");
    EXPECT_EQ(testing::ReadEscPos(composed->Bytes, CodeTable::UTF8), (Transcript{"[logo 3]", "a"}));
    for (const auto& [json, want] :
         {std::pair<std::string, std::string>{R"({"logo": 0})", "lines[0].logo: must be a whole number from 1 to 255"},
          {R"({"logo": 1, "align": "left"})", R"(lines[0]: unknown key "align")"}}) {
        auto refused = compose(json, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Message(), want);
    }
}

TEST(LabelPicture, ZplAndTsplCarryTheSameDotsWhereTheItemStands)
{
    const std::string items = R"({"items": [{"text": "Amina", "x": 2, "y": 2},
        {"image": ")" + base64(logo) +
                              R"(", "x": 10, "y": 5}]})";
    auto label = ParseLabel(items);
    ASSERT_TRUE(label) << label.error().Message();
    auto zpl = WriteZpl(*label, {});
    ASSERT_TRUE(zpl) << zpl.error().Message();
    auto tspl = WriteTspl(*label, {});
    ASSERT_TRUE(tspl) << tspl.error().Message();
    for (const auto& pictures : {testing::ReadZplPictures(*zpl), testing::ReadTsplPictures(*tspl)}) {
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].X, 80);
        EXPECT_EQ(pictures[0].Y, 40);
        EXPECT_EQ(drawn(pictures[0].Dots, 20, 10), logoDots);
        EXPECT_TRUE(blank(pictures[0].Dots, 20, 10));
    }
    EXPECT_EQ(testing::ReadTspl(*tspl)[5], "[bitmap 80,40 24x10]");
    EXPECT_EQ(testing::ReadTspl(*tspl)[6], "[print 1,1]");
}

TEST(LabelPicture, ScaledToItsWidthAndRefusedOffTheLabel)
{
    const std::string wide =
        MakePng({400, 40, 1, PngColour::Grey, false, [](int, int) { return std::vector<int>{0}; }});
    // 10 mm at 8 dots a millimetre: 80 dots, 8 rows.
    auto label = ParseLabel(R"({"items": [{"image": ")" + base64(wide) + R"(", "x": 1, "y": 1, "width": 10}]})");
    ASSERT_TRUE(label);
    auto zpl = WriteZpl(*label, {});
    ASSERT_TRUE(zpl) << zpl.error().Message();
    const auto pictures = testing::ReadZplPictures(*zpl);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].Dots.width, 80);
    EXPECT_EQ(pictures[0].Dots.height, 8);

    const std::pair<std::string, std::string> cases[] = {
        {R"({"image": ")" + base64(wide) + R"(", "x": 1, "y": 1})",
         "items[0] (image) falls off the label: its right edge would be at 51 mm, the label is 50 mm wide"},
        {R"({"image": ")" + base64(wide) + R"(", "x": 1, "y": 27, "width": 40})",
         "items[0] (image) falls off the label: its bottom edge would be at 31 mm, the label is 30 mm high"},
        {R"({"image": ")" + base64("not a png") + R"(", "x": 1, "y": 1})",
         "items[0].image: not a PNG picture, or a damaged one"},
    };
    for (const auto& [item, want] : cases) {
        auto parsed = ParseLabel(R"({"items": [)" + item + "]}");
        ASSERT_TRUE(parsed) << item;
        for (const auto& written : {WriteZpl(*parsed, {}), WriteTspl(*parsed, {})}) {
            ASSERT_FALSE(written) << want;
            EXPECT_EQ(written.error().Message(), want);
        }
    }
    auto missing = ParseLabel(R"({"items": [{"image": ")" + base64(wide) + R"(", "x": 1}]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "items[0].y: is missing");
}

} // namespace
} // namespace korvex::compose
