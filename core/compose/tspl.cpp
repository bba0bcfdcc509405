#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/compose/label.h"

namespace korvex::compose {

namespace {

// A double quote inside a TSPL string is written \["]; nothing else in a
// printable text ends the string.
std::string quoted(std::string_view data)
{
    std::string out = "\"";
    for (const char c : data) {
        if (c == '"')
            out += "\\[\"]";
        else
            out += c;
    }
    out += '"';
    return out;
}

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The gap between labels on the usual die-cut stock.
constexpr double GapMm = 2;

} // namespace

base::Expected<std::string> WriteTspl(const Label& label, const LabelFormat& format)
{
    auto placed = Place(label, format);
    if (!placed)
        return base::Fail(placed.error());
    std::string out = "SIZE " + number(format.WidthMm) + " mm," + number(format.HeightMm) + " mm\r\n";
    out += "GAP " + number(GapMm) + " mm,0 mm\r\nCODEPAGE UTF-8\r\nCLS\r\n";
    for (std::size_t i = 0; i < label.Items.size(); ++i) {
        const Placed& p = (*placed)[i];
        const std::string at = std::to_string(p.X) + "," + std::to_string(p.Y) + ",";
        if (const auto* text = std::get_if<LabelText>(&label.Items[i])) {
            // Font "0" is the scalable one; its two factors are the letters'
            // width and height in points.
            const auto points = std::to_string(std::max(1L, std::lround(text->Size * 72.0 / 25.4)));
            out += "TEXT " + at + "\"0\",0," + points + "," + points + "," + quoted(text->Text) + "\r\n";
        } else if (const auto* barcode = std::get_if<LabelBarcode>(&label.Items[i])) {
            const auto module = std::to_string(p.Module);
            out += "BARCODE " + at + "\"128\"," + std::to_string(p.Bars) + ",1,0," + module + "," + module + "," +
                   quoted(barcode->Payload) + "\r\n";
        } else if (std::holds_alternative<LabelImage>(label.Items[i])) {
            // BITMAP x,y,width in bytes,height,mode 0 (overwrite),data: the
            // rows as binary right after the comma, where a set bit is a
            // white dot, the reverse of our pictures.
            const picture::Bits& dots = p.Picture;
            out += "BITMAP " + at + std::to_string(dots.Stride()) + "," + std::to_string(dots.height) + ",0,";
            for (const std::uint8_t b : dots.bits)
                out += static_cast<char>(~b & 0xFF);
            out += "\r\n";
        } else {
            const auto& qr = std::get<LabelQr>(label.Items[i]);
            out += "QRCODE " + at + "M," + std::to_string(p.Module) + ",A,0," + quoted(qr.Payload) + "\r\n";
        }
    }
    out += "PRINT 1," + std::to_string(label.Copies) + "\r\n";
    return out;
}

} // namespace korvex::compose
