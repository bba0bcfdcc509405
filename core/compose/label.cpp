#include "core/compose/label.h"

#include <cmath>
#include <cstdio>

#include "core/compose/fields.h"
#include "core/compose/pictures.h"
#include "core/compose/qr.h"
#include "core/compose/text_layout.h"

namespace korvex::compose {

namespace {

using detail::Json;

constexpr double MaxMm = 1000;
// The most dots a label's picture may take either way: the widest heads
// (about 4 inches at 600 dpi) and a tall label.
constexpr int MaxLabelPictureDots = 2400;
// All the pictures of one label together: one such picture's worth.
constexpr std::size_t MaxLabelPictureArea = std::size_t{MaxLabelPictureDots} * MaxLabelPictureDots;

base::Result position(const Json& o, const std::string& at, double& x, double& y)
{
    for (const char* key : {"x", "y"})
        if (!o.contains(key))
            return base::Fail(detail::At(at, key) + ": is missing");
    KORVEX_TRY(detail::Take(detail::Number(o, at, "x", 0, MaxMm), x));
    KORVEX_TRY(detail::Take(detail::Number(o, at, "y", 0, MaxMm), y));
    return {};
}

base::Result payload(const Json& o, const std::string& at, std::string_view key, std::string& out, std::size_t max)
{
    KORVEX_TRY(detail::Take(detail::Text(o, at, key, max), out));
    if (out.empty())
        return base::Fail(detail::At(at, key) + ": must not be empty");
    return {};
}

base::Expected<LabelItem> parseItem(const Json& o, const std::string& at)
{
    if (!o.is_object())
        return base::Fail(at + ": must be an object");
    const int kinds = o.contains("text") + o.contains("barcode") + o.contains("qr") + o.contains("image");
    if (kinds != 1)
        return base::Fail(at + ": must have exactly one of text, barcode, qr, image");
    if (o.contains("image")) {
        LabelImage item;
        KORVEX_TRY(detail::OnlyKeys(o, at, {"image", "x", "y", "width", "mode"}));
        auto png = detail::PngFile(o, at, MaxPictureFileBytes);
        if (!png)
            return base::Fail(png.error());
        item.Png = std::move(*png);
        KORVEX_TRY(position(o, at, item.X, item.Y));
        KORVEX_TRY(detail::Take(detail::Number(o, at, "width", 1, MaxMm), item.Width));
        KORVEX_TRY(detail::Take(detail::Choice(o, at, "mode", {"threshold", "dither"}), item.Mode));
        return item;
    }
    if (o.contains("text")) {
        LabelText item;
        KORVEX_TRY(detail::OnlyKeys(o, at, {"text", "x", "y", "size"}));
        KORVEX_TRY(detail::Take(detail::Text(o, at, "text", MaxLabelTextBytes), item.Text));
        KORVEX_TRY(position(o, at, item.X, item.Y));
        KORVEX_TRY(detail::Take(detail::Number(o, at, "size", 1, 100), item.Size));
        return item;
    }
    if (o.contains("barcode")) {
        LabelBarcode item;
        KORVEX_TRY(detail::OnlyKeys(o, at, {"barcode", "x", "y", "height"}));
        KORVEX_TRY(payload(o, at, "barcode", item.Payload, 80));
        for (const char c : item.Payload)
            if (static_cast<unsigned char>(c) > 0x7E)
                return base::Fail(at + ".barcode: CODE128 holds ASCII letters, digits and signs only");
        KORVEX_TRY(position(o, at, item.X, item.Y));
        KORVEX_TRY(detail::Take(detail::Number(o, at, "height", 3, 100), item.Height));
        return item;
    }
    LabelQr item;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"qr", "x", "y"}));
    KORVEX_TRY(payload(o, at, "qr", item.Payload, 1000));
    KORVEX_TRY(position(o, at, item.X, item.Y));
    return item;
}

std::string mm(double dots, int dpmm)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g mm", std::round(dots * 10.0 / dpmm) / 10.0);
    return buf;
}

// The text printed under a barcode, as both languages size it by default.
constexpr double BarcodeTextMm = 3;
// The scalable font's letters are at most this wide for their height, for
// Latin text; a label is refused rather than printed with its end cut off.
constexpr double FontWidthRatio = 0.6;

} // namespace

base::Expected<Label> ParseLabel(std::string_view json)
{
    auto doc = detail::ParseObject(json);
    if (!doc)
        return base::Fail(doc.error());
    Label label;
    KORVEX_TRY(detail::OnlyKeys(*doc, "", {"jobId", "printer", "copies", "items"}));
    KORVEX_TRY(detail::Take(detail::Text(*doc, "", "jobId", 128), label.JobID));
    KORVEX_TRY(detail::Take(detail::Text(*doc, "", "printer", 64), label.Printer));
    KORVEX_TRY(detail::Take(detail::Integer(*doc, "", "copies", 1, MaxCopies), label.Copies));
    const auto items = doc->find("items");
    if (items == doc->end() || !items->is_array() || items->empty())
        return base::Fail("items: must be a list of at least one item");
    if (items->size() > MaxLabelItems)
        return base::Fail("items: more than " + std::to_string(MaxLabelItems) + " items");
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto item = parseItem((*items)[i], "items[" + std::to_string(i) + "]");
        if (!item)
            return base::Fail(item.error());
        label.Items.push_back(std::move(*item));
    }
    return label;
}

base::Expected<std::vector<Placed>> Place(const Label& label, const LabelFormat& format)
{
    const int dpmm = format.Dpmm;
    const auto dots = [dpmm](double mm) { return static_cast<int>(std::lround(mm * dpmm)); };
    const int width = dots(format.WidthMm);
    const int height = dots(format.HeightMm);
    std::vector<Placed> out;
    std::size_t pictureDots = 0;
    for (std::size_t i = 0; i < label.Items.size(); ++i) {
        Placed p;
        std::string what;
        if (const auto* image = std::get_if<LabelImage>(&label.Items[i])) {
            // The picture scaled down to its width, or as wide as it is; a
            // picture that does not fit falls off below like any item.
            const int most = image->Width > 0 ? std::max(1, dots(image->Width)) : MaxLabelPictureDots;
            auto drawn = detail::Dots(image->Png, image->Mode, most, MaxLabelPictureDots,
                                      "items[" + std::to_string(i) + "].image");
            if (!drawn)
                return base::Fail(drawn.error());
            pictureDots += static_cast<std::size_t>(drawn->width) * static_cast<std::size_t>(drawn->height);
            if (pictureDots > MaxLabelPictureArea)
                return base::Fail("items[" + std::to_string(i) + "].image: the label's pictures would take more than " +
                                  std::to_string(MaxLabelPictureArea) + " dots together");
            p.Picture = std::move(*drawn);
        }
        std::visit(
            [&](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                p.X = dots(item.X);
                p.Y = dots(item.Y);
                if constexpr (std::is_same_v<T, LabelText>) {
                    what = "text";
                    p.FontHeight = dots(item.Size);
                    p.Height = p.FontHeight;
                    p.Width = static_cast<int>(
                        std::ceil(static_cast<double>(detail::Cells(item.Text)) * p.FontHeight * FontWidthRatio));
                } else if constexpr (std::is_same_v<T, LabelBarcode>) {
                    what = "barcode";
                    // 0.25 mm bars: 2 dots at 203 dpi, 3 at 300 dpi.
                    p.Module = std::max(1, dpmm / 4);
                    p.Bars = dots(item.Height);
                    p.Width = (11 * static_cast<int>(item.Payload.size()) + 35) * p.Module;
                    p.Height = p.Bars + dots(BarcodeTextMm);
                } else if constexpr (std::is_same_v<T, LabelImage>) {
                    what = "image";
                    p.Width = p.Picture.width;
                    p.Height = p.Picture.height;
                } else {
                    what = "qr";
                    // 0.5 mm cells, which phone cameras and hand scanners read.
                    p.Module = std::max(1, dpmm / 2);
                    // Level M, as both writers ask for it.
                    p.Width = p.Height = QrModules(item.Payload.size(), Ecc::M) * p.Module;
                }
            },
            label.Items[i]);
        const std::string at = "items[" + std::to_string(i) + "] (" + what + ")";
        if (p.Width == 0)
            return base::Fail(at + ": too much data for a QR code");
        if (p.X + p.Width > width)
            return base::Fail(at + " falls off the label: its right edge would be at " + mm(p.X + p.Width, dpmm) +
                              ", the label is " + mm(width, dpmm) + " wide");
        if (p.Y + p.Height > height)
            return base::Fail(at + " falls off the label: its bottom edge would be at " + mm(p.Y + p.Height, dpmm) +
                              ", the label is " + mm(height, dpmm) + " high");
        out.push_back(p);
    }
    return out;
}

} // namespace korvex::compose
