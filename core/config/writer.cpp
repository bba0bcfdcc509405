#include "core/config/writer.h"

#include <nlohmann/json.hpp>

#include "core/config/roles.h"

namespace korvex::config {

namespace {

// The order of the members as IT wrote them is kept.
using Json = nlohmann::ordered_json;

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
    Json file = Json::object();
    if (!existing.empty()) {
        Json parsed = Json::parse(existing, nullptr, false);
        if (parsed.is_object() && (!parsed.contains("roles") || parsed["roles"].is_object()))
            file = std::move(parsed);
        else
            merged.Notes.push_back("printers.json held no roles object; it is written anew");
    }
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

    try {
        // Non-ASCII letters as they are: the file is UTF-8.
        merged.Text = file.dump(2) + "\n";
    } catch (const Json::type_error&) {
        return base::Fail(
            base::Error("the " + setting.Role + " printer's queue name is not valid UTF-8", Errc::QueueNotText));
    }
    if (auto read = ParseSettings(merged.Text); !read)
        return base::Fail(
            base::Error::Wrap("with the " + setting.Role +
                                  " printer set, the bridge would refuse printers.json: " + read.error().Message(),
                              read.error()));
    merged.Changed = true;
    merged.Notes.push_back(setting.Role + " printer set");
    return merged;
}

} // namespace korvex::config
