#include "core/config/writer.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/config/roles.h"

namespace korvex::config {

namespace {

// The order of the members as IT wrote them is kept.
using Json = nlohmann::ordered_json;

// The file as it stands, or an empty object when the existing text is no JSON
// object with a "roles" object (a note says so).
Json existingFile(std::string_view existing, MergedFile& merged)
{
    if (existing.empty())
        return Json::object();
    Json parsed = Json::parse(existing, nullptr, false);
    if (parsed.is_object() && (!parsed.contains("roles") || parsed["roles"].is_object()))
        return parsed;
    merged.Notes.push_back("printers.json held no roles object; it is written anew");
    return Json::object();
}

// The file's text once subject is set, if the bridge's reader takes it.
base::Expected<MergedFile> finish(const Json& file, MergedFile merged, const std::string& subject,
                                  const std::string& done)
{
    try {
        // Non-ASCII letters as they are: the file is UTF-8.
        merged.Text = file.dump(2) + "\n";
    } catch (const Json::type_error&) {
        return base::Fail(base::Error("a name for the " + subject + " is not valid UTF-8", Errc::QueueNotText));
    }
    if (auto read = ParseSettings(merged.Text); !read)
        return base::Fail(base::Error::Wrap(
            "with the " + subject + " set, the bridge would refuse printers.json: " + read.error().Message(),
            read.error()));
    merged.Changed = true;
    merged.Notes.push_back(done);
    return merged;
}

// The resolution as the file would hold it: a number when the text is one,
// else null, which the reader refuses with its range.
Json dpiValue(const std::string& text)
{
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return nullptr;
    return value;
}

} // namespace

base::Expected<MergedFile> SetRole(std::string_view existing, const RoleSetting& setting)
{
    auto kind = ParseRoleKind(setting.Role);
    if (!kind)
        return base::Fail(base::Error("unknown printer role \"" + setting.Role + "\"", Errc::UnknownRole));
    if (!setting.Language.empty() && !ParseLanguage(setting.Language))
        return base::Fail(base::Error("unknown printer language \"" + setting.Language + "\" for the " + setting.Role +
                                          " printer (escpos, zpl or tspl)",
                                      Errc::UnknownLanguage));

    MergedFile merged;
    Json file = existingFile(existing, merged);
    Json& roles = file["roles"];
    if (!roles.is_object())
        roles = Json::object();

    if (setting.Queue.empty()) {
        if (setting.Language.empty())
            return merged;
        if (!roles.contains(setting.Role) || !roles[setting.Role].is_object()) {
            merged.Notes.push_back("a language but no queue for the " + setting.Role +
                                   " printer, which printers.json does not have: nothing changed");
            return merged;
        }
        roles[setting.Role]["language"] = setting.Language;
    } else {
        Json& role = roles[setting.Role];
        if (!role.is_object())
            role = Json::object();
        role["queue"] = setting.Queue;
        role["language"] =
            setting.Language.empty() ? std::string(LanguageName(DefaultLanguage(*kind))) : setting.Language;
    }
    return finish(file, std::move(merged), setting.Role + " printer", setting.Role + " printer set");
}

base::Expected<MergedFile> SetFingerprint(std::string_view existing, const FingerprintSetting& setting)
{
    MergedFile merged;
    if (setting.Reader == ReaderSwitch::Keep && setting.Dpi.empty())
        return merged;
    if (setting.Reader == ReaderSwitch::Off && !setting.Dpi.empty())
        return base::Fail(
            base::Error("a resolution for the fingerprint reader, which is to be turned off", Errc::BadSetting));
    std::optional<Json> dpi;
    if (!setting.Dpi.empty()) {
        // The resolution alone, by the reader's own range.
        dpi = dpiValue(setting.Dpi);
        Json alone = {{"fingerprint", {{"dpi", *dpi}}}};
        if (auto read = ParseSettings(alone.dump()); !read)
            return base::Fail(
                base::Error("the fingerprint reader's resolution \"" + setting.Dpi + "\": " + read.error().Message(),
                            read.error().Code()));
    }

    Json file = existingFile(existing, merged);
    const bool held = file.contains("fingerprint") && file["fingerprint"].is_object();
    switch (setting.Reader) {
    case ReaderSwitch::Off:
        if (!file.contains("fingerprint")) {
            merged.Notes.push_back("the fingerprint reader is not turned on in printers.json: nothing changed");
            return merged;
        }
        file.erase("fingerprint");
        // Without the reader, the file is a roles file again.
        if (!file.contains("roles"))
            file["roles"] = Json::object();
        return finish(file, std::move(merged), "fingerprint reader", "fingerprint reader turned off");
    case ReaderSwitch::Keep:
        if (!held) {
            merged.Notes.push_back("a resolution for the fingerprint reader, which printers.json does not turn on: "
                                   "nothing changed");
            return merged;
        }
        break;
    case ReaderSwitch::On:
        if (!held)
            file["fingerprint"] = Json::object();
        break;
    }
    if (dpi)
        file["fingerprint"]["dpi"] = *dpi;
    return finish(file, std::move(merged), "fingerprint reader", "fingerprint reader set");
}

} // namespace korvex::config
