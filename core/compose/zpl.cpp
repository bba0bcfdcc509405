#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/compose/fields.h"
#include "core/compose/label.h"

namespace korvex::compose {

namespace {

// ^FH\ makes the backslash the field's hex escape: "\5E" is a caret. The
// three bytes that could end a field or start a command, caret, tilde and
// the escape itself, always go out escaped; nothing else needs to, since the
// document holds no control characters and UTF-8's other bytes are plain
// data under ^CI28.
std::string field(std::string_view data)
{
    std::string out = "^FH\\^FD";
    for (const char c : data) {
        if (c == '^' || c == '~' || c == '\\') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "\\%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    out += "^FS\n";
    return out;
}

std::string origin(const Placed& p) { return "^FO" + std::to_string(p.X) + "," + std::to_string(p.Y); }

} // namespace

base::Expected<std::string> WriteZpl(const Label& label, const LabelFormat& format)
{
    auto placed = Place(label, format);
    if (!placed)
        return base::Fail(placed.error());
    const auto dots = [&](double mm) { return std::to_string(std::lround(mm * format.Dpmm)); };
    std::string out = "^XA\n^CI28\n^PW" + dots(format.WidthMm) + "\n^LL" + dots(format.HeightMm) + "\n";
    for (std::size_t i = 0; i < label.Items.size(); ++i) {
        const Placed& p = (*placed)[i];
        out += origin(p);
        if (const auto* text = std::get_if<LabelText>(&label.Items[i])) {
            const auto h = std::to_string(p.FontHeight);
            out += "^A0N," + h + "," + h + field(text->Text);
        } else if (const auto* barcode = std::get_if<LabelBarcode>(&label.Items[i])) {
            // Interpretation line below, no check digit of the printer's own.
            out += "^BY" + std::to_string(p.Module) + "^BCN," + std::to_string(p.Bars) + ",Y,N,N" +
                   field(barcode->Payload);
        } else if (std::holds_alternative<LabelImage>(label.Items[i])) {
            // ^GFA: the dots in hexadecimal, a row of bytes after another;
            // the total bytes, again as the field's count, and the bytes a row.
            const picture::Bits& dots = p.Picture;
            const auto total = std::to_string(dots.bits.size());
            out += "^GFA," + total + "," + total + "," + std::to_string(dots.Stride()) + ",";
            static constexpr char hex[] = "0123456789ABCDEF";
            for (const std::uint8_t b : dots.bits) {
                out += hex[b >> 4];
                out += hex[b & 0x0F];
            }
            out += "^FS\n";
        } else {
            // Model 2, the cell size; "MA," is level M with the input mode
            // chosen by the printer.
            const auto& qr = std::get<LabelQr>(label.Items[i]);
            out += "^BQN,2," + std::to_string(p.Module) + field("MA," + qr.Payload);
        }
    }
    out += "^PQ" + std::to_string(label.Copies) + "\n^XZ\n";
    return out;
}

} // namespace korvex::compose
