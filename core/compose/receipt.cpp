#include "core/compose/receipt.h"

#include "core/compose/fields.h"

namespace korvex::compose {

namespace {

using detail::Json;

base::Expected<ReceiptLine> parseText(const Json& o, const std::string& at)
{
    TextLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"text", "align", "bold", "width", "height"}));
    KORVEX_TRY(detail::Take(detail::Text(o, at, "text", MaxLineTextBytes), line.Text));
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "align", {"left", "center", "right"}), line.Alignment));
    KORVEX_TRY(detail::Take(detail::Boolean(o, at, "bold"), line.Bold));
    KORVEX_TRY(detail::Take(detail::Integer(o, at, "width", 1, 2), line.Width));
    KORVEX_TRY(detail::Take(detail::Integer(o, at, "height", 1, 2), line.Height));
    return line;
}

base::Expected<ReceiptLine> parseRule(const Json& o, const std::string& at)
{
    KORVEX_TRY(detail::OnlyKeys(o, at, {"rule"}));
    if (o.at("rule") != Json(true))
        return base::Fail(at + ".rule: must be true");
    return RuleLine{};
}

base::Expected<ReceiptLine> parseColumns(const Json& o, const std::string& at)
{
    KORVEX_TRY(detail::OnlyKeys(o, at, {"columns"}));
    const Json& columns = o.at("columns");
    if (!columns.is_array() || columns.size() != 2)
        return base::Fail(at + ".columns: must be two texts, left and right");
    // The two texts go through the same checks as a member's text.
    const Json pair{{"0", columns[0]}, {"1", columns[1]}};
    ColumnsLine line;
    KORVEX_TRY(detail::Take(detail::Text(pair, at + ".columns", "0", MaxLineTextBytes), line.Left));
    KORVEX_TRY(detail::Take(detail::Text(pair, at + ".columns", "1", MaxLineTextBytes), line.Right));
    return line;
}

base::Expected<ReceiptLine> parseQr(const Json& o, const std::string& at)
{
    QrLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"qr", "size", "ecc", "align"}));
    KORVEX_TRY(detail::Take(detail::Text(o, at, "qr", MaxQrBytes), line.Payload));
    if (line.Payload.empty())
        return base::Fail(at + ".qr: must not be empty");
    KORVEX_TRY(detail::Take(detail::Integer(o, at, "size", 1, 16), line.Size));
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "ecc", {"L", "M", "Q", "H"}), line.Level));
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "align", {"left", "center", "right"}), line.Alignment));
    if (const std::size_t most = QrCapacity(line.Level); line.Payload.size() > most)
        return base::Fail(at + ".qr: " + std::to_string(line.Payload.size()) + " bytes do not fit a QR code at level " +
                          "LMQH"[static_cast<int>(line.Level)] + ", which holds " + std::to_string(most) + " at most");
    return line;
}

base::Expected<ReceiptLine> parseBarcode(const Json& o, const std::string& at)
{
    BarcodeLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"barcode", "align"}));
    KORVEX_TRY(detail::Take(detail::Text(o, at, "barcode", MaxBarcodeChars), line.Payload));
    if (line.Payload.empty())
        return base::Fail(at + ".barcode: must not be empty");
    for (const char c : line.Payload)
        if (static_cast<unsigned char>(c) > 0x7E)
            return base::Fail(at + ".barcode: CODE128 holds ASCII letters, digits and signs only");
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "align", {"left", "center", "right"}), line.Alignment));
    return line;
}

base::Expected<ReceiptLine> parseFeed(const Json& o, const std::string& at)
{
    FeedLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"feed"}));
    KORVEX_TRY(detail::Take(detail::Integer(o, at, "feed", 1, 255), line.Lines));
    return line;
}

base::Expected<ReceiptLine> parseCut(const Json& o, const std::string& at)
{
    CutLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"cut"}));
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "cut", {"partial", "full"}), line.Kind));
    return line;
}

base::Expected<ReceiptLine> parseDrawer(const Json& o, const std::string& at)
{
    DrawerLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"drawer"}));
    KORVEX_TRY(detail::Take(detail::Integer(o, at, "drawer", 2, 5), line.Pin));
    if (line.Pin != 2 && line.Pin != 5)
        return base::Fail(at + ".drawer: must be 2 or 5, the pin the drawer is wired to");
    return line;
}

base::Expected<ReceiptLine> parseImage(const Json& o, const std::string& at)
{
    ImageLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"image", "align", "mode"}));
    auto png = detail::PngFile(o, at, MaxPictureFileBytes);
    if (!png)
        return base::Fail(png.error());
    line.Png = std::move(*png);
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "align", {"left", "center", "right"}), line.Alignment));
    KORVEX_TRY(detail::Take(detail::Choice(o, at, "mode", {"threshold", "dither"}), line.Mode));
    return line;
}

base::Expected<ReceiptLine> parseLogo(const Json& o, const std::string& at)
{
    LogoLine line;
    KORVEX_TRY(detail::OnlyKeys(o, at, {"logo"}));
    KORVEX_TRY(detail::Take(detail::Integer(o, at, "logo", 1, 255), line.Number));
    return line;
}

struct Kind {
    std::string_view Key;
    base::Expected<ReceiptLine> (*Parse)(const Json&, const std::string&);
};

constexpr Kind kinds[] = {
    {"text", parseText},       {"rule", parseRule}, {"columns", parseColumns}, {"qr", parseQr},
    {"barcode", parseBarcode}, {"feed", parseFeed}, {"cut", parseCut},         {"drawer", parseDrawer},
    {"image", parseImage},     {"logo", parseLogo},
};

base::Expected<ReceiptLine> parseLine(const Json& o, const std::string& at)
{
    if (!o.is_object())
        return base::Fail(at + ": must be an object");
    const Kind* found = nullptr;
    for (const Kind& k : kinds) {
        if (!o.contains(k.Key))
            continue;
        if (found)
            return base::Fail(
                at +
                ": one line is one of text, rule, columns, qr, barcode, feed, cut, drawer, image, logo; it has \"" +
                std::string(found->Key) + "\" and \"" + std::string(k.Key) + "\"");
        found = &k;
    }
    if (!found)
        return base::Fail(at + ": must have one of text, rule, columns, qr, barcode, feed, cut, drawer, image, logo");
    return found->Parse(o, at);
}

} // namespace

base::Expected<Receipt> ParseReceipt(std::string_view json)
{
    auto doc = detail::ParseObject(json);
    if (!doc)
        return base::Fail(doc.error());
    Receipt receipt;
    KORVEX_TRY(detail::OnlyKeys(*doc, "", {"jobId", "printer", "lines"}));
    KORVEX_TRY(detail::Take(detail::Text(*doc, "", "jobId", 128), receipt.JobID));
    KORVEX_TRY(detail::Take(detail::Text(*doc, "", "printer", 64), receipt.Printer));
    const auto lines = doc->find("lines");
    if (lines == doc->end() || !lines->is_array() || lines->empty())
        return base::Fail("lines: must be a list of at least one line");
    if (lines->size() > MaxReceiptLines)
        return base::Fail("lines: more than " + std::to_string(MaxReceiptLines) + " lines");
    receipt.Lines.reserve(lines->size());
    for (std::size_t i = 0; i < lines->size(); ++i) {
        auto line = parseLine((*lines)[i], "lines[" + std::to_string(i) + "]");
        if (!line)
            return base::Fail(line.error());
        receipt.Lines.push_back(std::move(*line));
    }
    return receipt;
}

} // namespace korvex::compose
