#include <cmath>

#include "base/text.h"
#include "core/picture/codes.h"
#include "core/preview/codes.h"
#include "core/preview/font.h"
#include "core/preview/preview.h"
#include "core/preview/sheet.h"

// A label printer draws text in its own scalable font, which the preview
// does not have: the preview's font stands in for it at the same height and
// place, half as wide as high, as Place reckons the letters.

namespace korvex::preview {

namespace {

using detail::CellHeight;
using detail::CellWidth;

// The font's cell scaled to height rows, dot by nearest dot.
void glyph(detail::Sheet& sheet, char32_t rune, int x, int y, int width, int height)
{
    const std::uint16_t* rows = detail::Glyph(rune, false);
    for (int r = 0; r < height; ++r) {
        const std::uint16_t row = rows[r * CellHeight / height];
        for (int c = 0; c < width; ++c)
            if (row & (0x8000 >> (c * CellWidth / width)))
                sheet.Set(x + c, y + r);
    }
}

// Text from x, y (its top left); every character one cell of height rows.
void text(detail::Sheet& sheet, std::string_view utf8, int x, int y, int height)
{
    const int width = std::max(1, (height * CellWidth + CellHeight / 2) / CellHeight);
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t rune = U'?';
        const std::size_t n = base::DecodeUTF8(utf8, i, rune);
        i += n ? n : 1;
        glyph(sheet, n ? rune : U'?', x, y, width, height);
        x += width;
    }
}

// Where a code cannot be drawn, its place crossed out.
void crossed(detail::Sheet& sheet, const compose::Placed& p)
{
    for (int i = 0; i < std::max(p.Width, p.Height); ++i) {
        sheet.Set(p.X + i * p.Width / std::max(p.Width, p.Height), p.Y + i * p.Height / std::max(p.Width, p.Height));
        sheet.Set(p.X + p.Width - 1 - i * p.Width / std::max(p.Width, p.Height),
                  p.Y + i * p.Height / std::max(p.Width, p.Height));
    }
}

} // namespace

base::Expected<Picture> DrawLabel(const compose::Label& label, const compose::LabelFormat& format)
{
    auto placed = compose::Place(label, format);
    if (!placed)
        return base::Fail(placed.error());
    const auto dots = [&](double mm) { return static_cast<int>(std::lround(mm * format.Dpmm)); };
    detail::Sheet sheet(dots(format.WidthMm), dots(format.HeightMm));
    for (std::size_t i = 0; i < label.Items.size(); ++i) {
        const compose::Placed& p = (*placed)[i];
        if (const auto* t = std::get_if<compose::LabelText>(&label.Items[i])) {
            text(sheet, t->Text, p.X, p.Y, p.FontHeight);
        } else if (const auto* barcode = std::get_if<compose::LabelBarcode>(&label.Items[i])) {
            auto bars = detail::Code128B(barcode->Payload);
            if (!bars) {
                crossed(sheet, p);
                continue;
            }
            for (int c = 0; c < bars->Width; ++c)
                if (bars->Dark[static_cast<std::size_t>(c)])
                    sheet.Fill(p.X + c * p.Module, p.Y, p.Module, p.Bars);
            // The interpretation line, centred under the bars.
            const int height = p.Height - p.Bars;
            const int width = std::max(1, (height * CellWidth + CellHeight / 2) / CellHeight);
            const int textWidth = width * static_cast<int>(barcode->Payload.size());
            text(sheet, barcode->Payload, p.X + (bars->Width * p.Module - textWidth) / 2, p.Y + p.Bars, height);
        } else if (const auto* qr = std::get_if<compose::LabelQr>(&label.Items[i])) {
            // Level M, as the writers ask for it.
            auto symbol = picture::DrawQr(qr->Payload, picture::QrLevel::M, p.Module);
            if (!symbol) {
                crossed(sheet, p);
                continue;
            }
            sheet.Blit(symbol->View(), p.X, p.Y);
        } else {
            sheet.Blit(p.Picture.View(), p.X, p.Y); // an image, its dots made by Place
        }
    }
    return std::move(sheet).Take();
}

} // namespace korvex::preview
