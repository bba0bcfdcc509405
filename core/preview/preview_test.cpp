#include <algorithm>

#include <gtest/gtest.h>

#include "core/compose/receipt.h"
#include "core/compose/testing/escpos_reader.h"
#include "core/compose/testing/escpos_rows.h"
#include "core/picture/testing/png_maker.h"
#include "core/preview/font.h"
#include "core/preview/preview.h"

namespace korvex::preview {
namespace {

bool dot(const Picture& p, int x, int y)
{
    const int stride = (p.Width + 7) / 8;
    return p.Bits[static_cast<std::size_t>(y) * stride + x / 8] & (0x80 >> (x % 8));
}

struct Drawn {
    std::string Bytes;
    Picture Preview;
};

Drawn draw(std::string_view json, Paper paper)
{
    auto receipt = compose::ParseReceipt(json);
    EXPECT_TRUE(receipt) << receipt.error().Message();
    auto bytes = compose::WriteEscPos(*receipt, {paper.WidthDots, paper.Table, 0});
    EXPECT_TRUE(bytes);
    return {bytes->Bytes, DrawEscPos(bytes->Bytes, paper)};
}

// The receipt as the test reader places the printed bytes' lines, each
// character drawn from the font where the reader puts it: the preview must
// be this picture dot for dot, down to the first code.
TEST(Receipt, EveryLineIsDrawnWhereThePrintedBytesPutIt)
{
    struct Case {
        const char* what;
        std::string json;
        Paper paper;
    };
    const Case cases[] = {
        {"styles and sizes",
         R"({"lines": [{"text": "Clínica São João", "align": "center", "bold": true, "width": 2, "height": 2},
                       {"text": "Right", "align": "right"}, {"text": "wide", "width": 2}, {"text": "tall", "height": 2},
                       {"rule": true}, {"feed": 3}, {"text": "after the feed"}]})",
         {576, compose::CodeTable::PC858}},
        {"columns and wrapping on 58 mm",
         R"({"lines": [{"columns": ["Análises: hemograma, glicémia, colesterol total", "32,50 €"]},
                       {"text": ")" +
             std::string(70, 'x') + R"("},
                       {"columns": ["", "only right"]}, {"text": ""}, {"text": "end"}]})",
         {384, compose::CodeTable::PC850}},
        {"characters the table lacks print as ?",
         R"({"lines": [{"text": "Ελληνικά € Œuvre ½"}, {"text": "Ærø ñ ß"}]})",
         {576, compose::CodeTable::PC437}},
        {"the same in Windows-1252",
         R"({"lines": [{"text": "Ελληνικά € Œuvre ½"}]})",
         {576, compose::CodeTable::WPC1252}},
        {"UTF-8 printers", R"({"lines": [{"text": "Ελληνικά € Œuvre ½ — ok"}]})", {576, compose::CodeTable::UTF8}},
        {"text above a code",
         R"({"lines": [{"text": "Scan me", "align": "center"}, {"qr": "https://clinic.example"}, {"text": "x"}]})",
         {576, compose::CodeTable::PC858}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Drawn d = draw(c.json, c.paper);
        const auto lines = compose::testing::ReadEscPosRows(d.Bytes, c.paper.Table, c.paper.WidthDots);
        ASSERT_FALSE(lines.empty());
        const int end = lines.back().Code ? lines.back().Top : d.Preview.Height;
        ASSERT_GE(d.Preview.Height, end);
        ASSERT_EQ(d.Preview.Width, c.paper.WidthDots);
        std::vector<std::uint8_t> want(d.Preview.Bits.size());
        const int stride = (d.Preview.Width + 7) / 8;
        for (const auto& line : lines) {
            const int scaleY = line.Height / detail::CellHeight;
            for (std::size_t i = 0; i < line.Text.size(); ++i) {
                const std::uint16_t* glyph = detail::Glyph(line.Text[i], line.Bold);
                const int x0 = line.Left + static_cast<int>(i) * detail::CellWidth * line.Scale;
                for (int y = 0; y < line.Height; ++y)
                    for (int x = 0; x < detail::CellWidth * line.Scale; ++x)
                        if (glyph[y / scaleY] & (0x8000 >> (x / line.Scale)))
                            want[static_cast<std::size_t>(line.Top + y) * stride + (x0 + x) / 8] |=
                                static_cast<std::uint8_t>(0x80 >> ((x0 + x) % 8));
            }
        }
        int wrong = 0, firstWrong = -1;
        for (int y = 0; y < end; ++y) {
            for (int x = 0; x < d.Preview.Width; ++x) {
                const bool wanted = want[static_cast<std::size_t>(y) * stride + x / 8] & (0x80 >> (x % 8));
                if (dot(d.Preview, x, y) != wanted && wrong++ == 0)
                    firstWrong = y;
            }
        }
        EXPECT_EQ(wrong, 0) << "first at row " << firstWrong;
        if (lines.back().Code) { // the code begins on the row the bytes put it
            bool ink = false;
            for (int x = 0; x < d.Preview.Width; ++x)
                ink = ink || dot(d.Preview, x, end);
            EXPECT_TRUE(ink);
        }
    }
}

// A picture of 20 x 24 dots that no symmetry hides a wrong turn in: a dot
// where (x * 3 + y * 5) % 7 < 3, and the top left corner set.
bool pattern(int x, int y) { return (x * 3 + y * 5) % 7 < 3 || (x == 0 && y == 0); }

// The three raster commands, each drawing the pattern where its bytes say:
// GS v 0 (rows of bytes), GS ( L (stored, then printed) and ESC * (24-dot
// columns in the print buffer, printed by the line feed).
TEST(Receipt, EachRasterCommandDrawsItsDotsWhereTheAlignmentPutsThem)
{
    constexpr int w = 20, h = 24, stride = (w + 7) / 8;
    std::string rows(static_cast<std::size_t>(stride) * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (pattern(x, y))
                rows[static_cast<std::size_t>(y) * stride + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    std::string column;
    for (int x = 0; x < w; ++x)
        for (int band = 0; band < 3; ++band) {
            unsigned char b = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (pattern(x, band * 8 + bit))
                    b |= static_cast<unsigned char>(0x80 >> bit);
            column += static_cast<char>(b);
        }
    const std::string center = "\x1b"
                               "a\x01";
    const std::string storeHead = std::string("\x1d(L", 3) + static_cast<char>((rows.size() + 10) & 0xFF) +
                                  static_cast<char>((rows.size() + 10) >> 8) +
                                  std::string("0p0\x01\x01"
                                              "1",
                                              6) +
                                  static_cast<char>(w) + '\0' + static_cast<char>(h) + '\0';
    struct Case {
        const char* what;
        std::string bytes;
        int x; // where the picture's left edge falls on 576 dots
    };
    const Case cases[] = {
        {"GS v 0", std::string("\x1dv0\x00", 4) + static_cast<char>(stride) + '\0' + static_cast<char>(h) + '\0' + rows,
         0},
        {"GS v 0 centred",
         center + std::string("\x1dv0\x00", 4) + static_cast<char>(stride) + '\0' + static_cast<char>(h) + '\0' + rows,
         (576 - stride * 8) / 2},
        {"GS ( L",
         storeHead + rows +
             std::string("\x1d(L\x02\x00"
                         "02",
                         7),
         0},
        {"ESC * 33",
         std::string("\x1b"
                     "3\x18\x1b*!",
                     6) +
             static_cast<char>(w) + '\0' + column + "\n",
         0},
        {"ESC * 33 right-aligned",
         std::string("\x1b"
                     "a\x02\x1b"
                     "3\x18\x1b*!",
                     9) +
             static_cast<char>(w) + '\0' + column + "\n",
         576 - w},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Picture p = DrawEscPos("\x1b@" + c.bytes + "\x1b@x\n", {576, compose::CodeTable::PC437});
        ASSERT_GE(p.Height, h + 24);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 576; ++x)
                wrong += dot(p, x, y) != (x >= c.x && x < c.x + w && pattern(x - c.x, y));
        EXPECT_EQ(wrong, 0);
        // The text after the picture starts on the row below it.
        bool ink = false;
        for (int x = 0; x < 12; ++x)
            ink = ink || dot(p, x, h + 23 - 6);
        EXPECT_TRUE(ink);
    }
}

// A receipt's picture through each of the printer's picture commands: the
// test reader's picture of the printed bytes is the preview's, dot for dot,
// where the alignment puts it, and the line after it starts below it.
TEST(Receipt, APictureIsPreviewedAsThePrintedBytesGiveIt)
{
    // 150 x 300 pixels of grey waves, dithered: two raster bands and a half,
    // thirteen column stripes, no edge that hides a shifted row.
    const std::string png =
        picture::testing::MakePng({150, 300, 8, picture::testing::PngColour::Grey, false,
                                   [](int x, int y) { return std::vector<int>{(x * 7 + y * 3 + x * y / 40) % 256}; }});
    for (const auto command :
         {compose::ImageCommand::Raster, compose::ImageCommand::Graphics, compose::ImageCommand::Column}) {
        SCOPED_TRACE(static_cast<int>(command));
        compose::Receipt receipt;
        receipt.Lines = {compose::ImageLine{png, compose::Align::Right, compose::PictureMode::Dither},
                         compose::TextLine{"after"}};
        compose::ReceiptFormat format;
        format.Images = command;
        auto bytes = compose::WriteEscPos(receipt, format);
        ASSERT_TRUE(bytes) << bytes.error().Message();
        const auto printed = compose::testing::ReadEscPosPictures(bytes->Bytes);
        ASSERT_EQ(printed.size(), 1u);
        const picture::Bits& want = printed[0];
        const Picture p = DrawEscPos(bytes->Bytes, {576, compose::CodeTable::PC437});
        ASSERT_GE(p.Height, want.height + 24);
        // ESC * sends the picture's 150 columns, the raster commands whole
        // bytes: 152 dots, the last two white; the reader's picture is
        // whole bytes wide either way.
        const int left = 576 - (command == compose::ImageCommand::Column ? 150 : want.width);
        int wrong = 0;
        for (int y = 0; y < want.height; ++y) {
            for (int x = 0; x < 576; ++x) {
                const bool inside = x >= left && x - left < want.width;
                const bool black = inside && (want.bits[static_cast<std::size_t>(y) * want.Stride() + (x - left) / 8] &
                                              (0x80 >> ((x - left) % 8)));
                wrong += dot(p, x, y) != black;
            }
        }
        EXPECT_EQ(wrong, 0) << want.width << "x" << want.height << " in " << p.Width << "x" << p.Height;
        bool ink = false; // "after" on the next line, not over the picture
        for (int x = 0; x < 60; ++x)
            ink = ink || dot(p, x, want.height + 17);
        EXPECT_TRUE(ink);
    }
}

TEST(Receipt, AReceiptLongerThanAPreviewHoldsEndsTornWithinItsBound)
{
    std::string json = R"({"lines": [)";
    for (int i = 0; i < 1000; ++i)
        json += std::string(i ? "," : "") + R"({"text": ")" + std::string(200, 'x') + R"(", "height": 2})";
    json += "]}";
    const Drawn d = draw(json, {576, compose::CodeTable::PC437});
    EXPECT_TRUE(d.Preview.Torn);
    EXPECT_LE(static_cast<std::size_t>(d.Preview.Width) * d.Preview.Height, MaxDots);
    EXPECT_EQ(d.Preview.Height, static_cast<int>(MaxDots / 576));
    const Drawn small = draw(R"({"lines": [{"text": "x"}]})", {576, compose::CodeTable::PC437});
    EXPECT_FALSE(small.Preview.Torn);
    // Whatever the bytes, the picture stays within its bound.
    const std::string feeds(300000, '\x0a');
    const Picture p = DrawEscPos(std::string("\x1b"
                                             "d\xff",
                                             3) +
                                     feeds,
                                 {8, compose::CodeTable::PC437});
    EXPECT_LE(static_cast<std::size_t>(p.Width) * p.Height, MaxDots);
}

TEST(Label, ItemsAreDrawnWherePlacePutsThem)
{
    auto label =
        compose::ParseLabel(R"({"items": [{"text": "AB", "x": 2, "y": 3, "size": 3}, {"qr": "x", "x": 30, "y": 10}]})");
    ASSERT_TRUE(label);
    const compose::LabelFormat format{50, 30, 8};
    auto placed = compose::Place(*label, format);
    auto p = DrawLabel(*label, format);
    ASSERT_TRUE(p && placed);
    EXPECT_EQ(p->Width, 400);
    EXPECT_EQ(p->Height, 240);
    // Every dot lies inside an item's place, and each place has ink.
    for (int y = 0; y < p->Height; ++y) {
        for (int x = 0; x < p->Width; ++x) {
            const auto inside = [&](const compose::Placed& q) {
                return x >= q.X && x < q.X + q.Width && y >= q.Y && y < q.Y + q.Height;
            };
            if (dot(*p, x, y)) {
                ASSERT_TRUE(std::any_of(placed->begin(), placed->end(), inside)) << x << "," << y;
            }
        }
    }
    // The QR code's top left module is its finder pattern's corner.
    EXPECT_TRUE(dot(*p, (*placed)[1].X, (*placed)[1].Y));
    EXPECT_FALSE(DrawLabel(*label, {20, 10, 8})); // off the label, as Place says
}

} // namespace
} // namespace korvex::preview
