#include "core/printing/documents.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "core/compose/code_table.h"
#include "core/printing/errors.h"

namespace korvex::printing {

namespace {

tl::unexpected<base::Error> fault(Errc code, std::string message)
{
    return base::Fail(base::Error(std::move(message), code));
}

tl::unexpected<base::Error> wrongLanguage(const Role& role, std::string_view wanted)
{
    return fault(Errc::WrongLanguage, "the " + std::string(RoleName(role.Kind)) + " printer takes " +
                                          std::string(LanguageName(role.Lang)) + "; this document is printed in " +
                                          std::string(wanted));
}

// The letters with accents among the table's characters, for a person to
// check them on paper; UTF-8 printers get a sample of Latin letters.
std::string accentedLetters(compose::CodeTable table)
{
    if (table == compose::CodeTable::UTF8)
        return "ÀÉÎÕÜ àéîõü ßçñ ŁŒŠŽ €";
    std::string upper;
    for (int b = 0x80; b <= 0xFF; ++b)
        upper += static_cast<char>(b);
    const std::string decoded = compose::Decode(upper, table);
    std::string out;
    for (std::size_t i = 0; i < decoded.size();) {
        char32_t rune = 0;
        const std::size_t n = base::DecodeUTF8(decoded, i, rune);
        if (n == 0)
            break;
        // Latin-1's letters and Latin Extended-A, without the two signs among them.
        if ((rune >= 0xC0 && rune <= 0x17F && rune != 0xD7 && rune != 0xF7) || rune == 0x20AC)
            out.append(decoded, i, n);
        i += n;
    }
    return out;
}

} // namespace

base::Expected<ComposedJob> ComposeReceipt(const Role& role, const compose::Receipt& receipt)
{
    if (role.Lang != Language::EscPos)
        return wrongLanguage(role, "escpos");
    auto composed =
        compose::WriteEscPos(receipt, {role.PaperWidthDots, role.Table, role.CodeTableNumber, role.Codes, role.Images});
    if (!composed) {
        // Too many pictures being decoded at once: the page may send it again.
        if (composed.error().Is(std::errc::resource_unavailable_try_again))
            return fault(Errc::QueueFull, composed.error().Message());
        return fault(Errc::BadDocument, composed.error().Message());
    }
    return ComposedJob{std::move(composed->Bytes), composed->Replaced};
}

base::Expected<ComposedJob> ComposeLabel(const Role& role, const compose::Label& label)
{
    if (role.Lang == Language::EscPos)
        return wrongLanguage(role, "zpl or tspl");
    const compose::LabelFormat format{static_cast<double>(role.WidthMm), static_cast<double>(role.HeightMm), role.Dpmm};
    auto composed = role.Lang == Language::Zpl ? compose::WriteZpl(label, format) : compose::WriteTspl(label, format);
    if (!composed) {
        if (composed.error().Is(std::errc::resource_unavailable_try_again))
            return fault(Errc::QueueFull, composed.error().Message());
        return fault(Errc::BadDocument, composed.error().Message());
    }
    // Labels go out in UTF-8, which holds every character.
    return ComposedJob{std::move(*composed), 0};
}

compose::Receipt TestReceipt(const Role& role, const TestPageFacts& facts)
{
    using compose::Align;
    const std::string printer = role.Queue.empty() ? role.Address : role.Queue;
    compose::Receipt r;
    r.Lines = {
        compose::TextLine{"Korvex Clinic Bridge", Align::Center, true, 2, 2},
        compose::TextLine{"Version " + facts.Version + " " + facts.Edition, Align::Center},
        compose::TextLine{"Test receipt", Align::Center},
        compose::RuleLine{},
        compose::ColumnsLine{"Time", facts.Time},
        compose::ColumnsLine{"Computer", facts.Computer},
        compose::ColumnsLine{"Printer", printer},
        compose::ColumnsLine{"Code table", std::string(compose::CodeTableName(role.Table))},
        compose::TextLine{accentedLetters(role.Table)},
        compose::RuleLine{},
        compose::QrLine{facts.StatusPage},
        compose::TextLine{"The bridge's status page", Align::Center},
        compose::FeedLine{3},
        compose::CutLine{},
    };
    return r;
}

compose::Label TestLabel(const Role& role, const TestPageFacts& facts)
{
    // The name in letters that fit the label's width (3 mm at most), the
    // version as a CODE128 on the left and the status page as a QR code on
    // the right, which takes 14.5 mm for its address.
    const std::string name = "Korvex Clinic Bridge";
    const double size = std::min(3.0, (role.WidthMm - 4) / (static_cast<double>(name.size()) * 0.6));
    compose::Label l;
    l.Items = {
        compose::LabelText{name, 2, 1.5, std::max(1.0, size)},
        compose::LabelText{"Version " + facts.Version, 2, 5.5, 2.5},
        compose::LabelBarcode{"V" + facts.Version, 2, 10, 8},
        compose::LabelQr{facts.StatusPage, std::max(0.0, role.WidthMm - 16.5), 10},
    };
    return l;
}

base::Expected<ComposedJob> ComposeTestPage(const Role& role, const TestPageFacts& facts)
{
    return role.Kind == RoleKind::Receipt ? ComposeReceipt(role, TestReceipt(role, facts))
                                          : ComposeLabel(role, TestLabel(role, facts));
}

} // namespace korvex::printing
