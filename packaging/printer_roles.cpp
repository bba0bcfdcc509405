#include "packaging/printer_roles.h"

#include <array>

#include <nlohmann/json.hpp>

namespace korvex::packaging {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array kLanguages{"escpos", "zpl", "tspl"};

const char* defaultLanguage(std::string_view role) { return role == "receipt" ? "escpos" : "zpl"; }

bool known(std::string_view language)
{
    for (std::string_view l : kLanguages)
        if (l == language)
            return true;
    return false;
}

} // namespace

base::Expected<RoleAction> ParseRoleAction(std::string_view data)
{
    RoleAction action;
    std::string* fields[] = {&action.Setting.Role, &action.Setting.Language, &action.Folder};
    for (std::string* field : fields) {
        auto bar = data.find('|');
        if (bar == std::string_view::npos)
            return base::Fail("the action's data is not ROLE|LANGUAGE|FOLDER|QUEUE");
        field->assign(data.substr(0, bar));
        data.remove_prefix(bar + 1);
    }
    action.Setting.Queue.assign(data);
    if (action.Folder.empty())
        return base::Fail("the action's data names no folder");
    return action;
}

base::Expected<MergedRoles> SetRole(std::string_view existing, const RoleSetting& setting)
{
    if (setting.Role != "receipt" && setting.Role != "label")
        return base::Fail("unknown printer role \"" + setting.Role + "\"");
    if (!setting.Language.empty() && !known(setting.Language))
        return base::Fail("unknown printer language \"" + setting.Language + "\" for the " + setting.Role +
                          " printer (escpos, zpl or tspl)");

    MergedRoles merged;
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
        role["language"] = setting.Language.empty() ? defaultLanguage(setting.Role) : setting.Language;
    }

    try {
        // Non-ASCII letters as they are: the file is UTF-8.
        merged.Text = file.dump(2) + "\n";
    } catch (const Json::type_error&) {
        return base::Fail("the " + setting.Role + " printer's queue name is not valid UTF-8");
    }
    merged.Changed = true;
    merged.Notes.push_back(setting.Role + " printer set");
    return merged;
}

} // namespace korvex::packaging
