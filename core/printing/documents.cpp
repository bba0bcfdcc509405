#include "core/printing/documents.h"

#include <system_error>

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

} // namespace korvex::printing
