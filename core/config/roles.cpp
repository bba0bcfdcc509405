#include "core/config/roles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/config/address.h"
#include "platform/config_folder.h"

namespace korvex::config {

namespace {

using nlohmann::json;

constexpr std::array kLanguages = {std::pair{Language::EscPos, std::string_view("escpos")},
                                   std::pair{Language::Zpl, std::string_view("zpl")},
                                   std::pair{Language::Tspl, std::string_view("tspl")}};

tl::unexpected<base::Error> fault(Errc code, std::string detail)
{
    return base::Fail(base::Error(std::move(detail), code));
}

// An optional whole number between low and high; absent keeps value.
base::Result readNumber(const json& role, std::string_view roleName, const char* key, int low, int high, int& value)
{
    auto it = role.find(key);
    if (it == role.end())
        return {};
    if (!it->is_number_integer() || it->get<std::int64_t>() < low || it->get<std::int64_t>() > high)
        return fault(Errc::BadSetting, std::string(roleName) + ": \"" + key + "\" must be a whole number from " +
                                           std::to_string(low) + " to " + std::to_string(high));
    value = static_cast<int>(it->get<std::int64_t>());
    return {};
}

// An optional one of the names, as the index among them; absent keeps value.
template <typename Enum>
base::Result readChoice(const json& role, std::string_view roleName, const char* key,
                        std::initializer_list<std::string_view> names, Enum& value)
{
    auto it = role.find(key);
    if (it == role.end())
        return {};
    const auto* text = it->get_ptr<const std::string*>();
    std::string list;
    int i = 0;
    for (const auto name : names) {
        if (text && *text == name) {
            value = static_cast<Enum>(i);
            return {};
        }
        list += (i++ ? ", \"" : "\"") + std::string(name) + "\"";
    }
    return fault(Errc::BadSetting, std::string(roleName) + ": \"" + key + "\" must be one of " + list);
}

// The members that say what the role's printer is: its language, and its
// paper or its label stock.
base::Result readSettings(const json& value, const std::string& name, Role& role)
{
    if (auto it = value.find("language"); it != value.end()) {
        const auto* text = it->get_ptr<const std::string*>();
        auto known = text ? ParseLanguage(*text) : std::nullopt;
        if (!known)
            return fault(Errc::UnknownLanguage, name + ": unknown language " + it->dump() + " (escpos, zpl or tspl)");
        role.Lang = *known;
    }

    if (role.Kind == RoleKind::Receipt) {
        if (auto it = value.find("codeTable"); it != value.end()) {
            const auto* text = it->get_ptr<const std::string*>();
            auto known = text ? compose::ParseCodeTable(*text) : std::nullopt;
            if (!known)
                return fault(Errc::BadSetting,
                             name + ": unknown code table " + it->dump() + " (pc437, pc850, pc858, wpc1252 or utf8)");
            role.Table = *known;
            // The table's usual number; UTF-8 is sent without one.
            role.CodeTableNumber = std::max(0, compose::DefaultTableNumber(*known));
        }
        if (auto r = readNumber(value, name, "paperWidthDots", 8, 4096, role.PaperWidthDots); !r)
            return r;
        if (auto r = readNumber(value, name, "codeTableNumber", 0, 255, role.CodeTableNumber); !r)
            return r;
        if (auto r = readChoice(value, name, "codes", {"native", "image"}, role.Codes); !r)
            return r;
        if (auto r = readChoice(value, name, "imageCommand", {"raster", "graphics", "column"}, role.Images); !r)
            return r;
    } else {
        for (auto [key, field] : {std::pair{"widthMm", &role.WidthMm}, std::pair{"heightMm", &role.HeightMm}})
            if (auto r = readNumber(value, name, key, 1, 1000, *field); !r)
                return r;
        if (auto r = readNumber(value, name, "dpmm", 1, 48, role.Dpmm); !r)
            return r;
    }
    return {};
}

base::Expected<Role> parseRole(RoleKind kind, const json& value)
{
    std::string name(RoleName(kind));
    if (!value.is_object())
        return fault(Errc::RolesBadShape, "role \"" + name + "\" is not an object");
    Role role;
    role.Kind = kind;
    role.Lang = DefaultLanguage(kind);

    if (auto it = value.find("queue"); it != value.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().empty())
            return fault(Errc::QueueNotText, name + ": the queue name is not text");
        role.Queue = it->get<std::string>();
    }
    if (auto it = value.find("address"); it != value.end()) {
        if (!it->is_string())
            return fault(Errc::AddressNotValid, name + ": \"address\" must be host:port");
        if (auto address = ParseAddress(it->get_ref<const std::string&>()); !address)
            return fault(Errc::AddressNotValid, name + ": " + address.error().Message());
        role.Address = it->get<std::string>();
    }
    if (role.Queue.empty() && role.Address.empty())
        return fault(Errc::NoPrinter, name + ": neither \"queue\" nor \"address\" is given");

    if (auto r = readSettings(value, name, role); !r)
        return base::Fail(r.error());
    return role;
}

// The "fingerprint" member: the real reader, with its defaults for what the
// object leaves out; without the member the reader is simulated.
base::Result readFingerprint(const json* value, Settings& settings)
{
    if (!value)
        return {};
    if (!value->is_object())
        return fault(Errc::RolesBadShape, "\"fingerprint\" is not an object");
    FingerprintSettings reader;
    if (value->contains("dpi")) {
        int dpi = 0;
        if (auto r = readNumber(*value, "fingerprint", "dpi", 100, 2000, dpi); !r)
            return r;
        reader.Dpi = dpi;
    }
    settings.Fingerprint = reader;
    return {};
}

// The "roles" member: an object of roles by name; every role is one the
// bridge knows.
base::Result readRoles(const json* roles, Settings& settings)
{
    // A file that only turns the fingerprint reader on needs no roles.
    if (!roles && settings.Fingerprint)
        return {};
    if (!roles || !roles->is_object())
        return fault(Errc::RolesBadShape, "\"roles\" is missing or not an object");
    for (const auto& [key, value] : roles->items()) {
        auto kind = ParseRoleKind(key);
        if (!kind)
            return fault(Errc::UnknownRole, "unknown role " + json(key).dump() + " (receipt or label)");
        auto role = parseRole(*kind, value);
        if (!role)
            return base::Fail(role.error());
        (*kind == RoleKind::Receipt ? settings.Printers.Receipt : settings.Printers.Label) = std::move(*role);
    }
    return {};
}

// The top-level members the bridge knows, each read by its own function from
// its value, or from null when the file leaves it out (the function decides
// whether that is a fault or the defaults). A member not in this table is
// never looked at, so that a file written for a later bridge still serves.
struct Member {
    const char* Name;
    base::Result (*Read)(const json* value, Settings& settings);
};
constexpr Member kMembers[] = {
    {"fingerprint", readFingerprint}, // first: it decides whether "roles" may be left out
    {"roles", readRoles},
};

} // namespace

std::string_view LanguageName(Language language)
{
    return std::ranges::find(kLanguages, language, &std::pair<Language, std::string_view>::first)->second;
}

std::optional<Language> ParseLanguage(std::string_view name)
{
    auto known = std::ranges::find(kLanguages, name, &std::pair<Language, std::string_view>::second);
    if (known == kLanguages.end())
        return std::nullopt;
    return known->first;
}

std::string_view RoleName(RoleKind kind) { return kind == RoleKind::Receipt ? "receipt" : "label"; }

std::optional<RoleKind> ParseRoleKind(std::string_view name)
{
    for (RoleKind kind : {RoleKind::Receipt, RoleKind::Label})
        if (RoleName(kind) == name)
            return kind;
    return std::nullopt;
}

Language DefaultLanguage(RoleKind kind) { return kind == RoleKind::Receipt ? Language::EscPos : Language::Zpl; }

base::Result ApplySettings(const nlohmann::json& members, std::string_view at, Role& role)
{
    const std::string name(at);
    if (!members.is_object())
        return fault(Errc::BadSetting, name + ": must be an object");
    static constexpr std::string_view kReceipt[] = {"language",        "paperWidthDots", "codeTable",
                                                    "codeTableNumber", "codes",          "imageCommand"};
    static constexpr std::string_view kLabel[] = {"language", "widthMm", "heightMm", "dpmm"};
    const std::span<const std::string_view> known = role.Kind == RoleKind::Receipt
                                                        ? std::span<const std::string_view>(kReceipt)
                                                        : std::span<const std::string_view>(kLabel);
    for (const auto& [key, value] : members.items())
        if (std::ranges::find(known, key) == known.end())
            return fault(Errc::BadSetting, name + ": unknown member " + json(key).dump());
    return readSettings(members, name, role);
}

base::Expected<Settings> ParseSettings(std::string_view text)
{
    // Without exceptions: a parse error gives a discarded value. Strings
    // that are not valid UTF-8 fail the parse as well; a byte order mark
    // (Notepad writes one) is skipped.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded())
        return fault(Errc::RolesBadJSON, "not valid JSON");
    if (!doc.is_object())
        return fault(Errc::RolesBadShape, "not a JSON object");
    Settings settings;
    for (const Member& member : kMembers) {
        auto it = doc.find(member.Name);
        if (auto read = member.Read(it == doc.end() ? nullptr : &*it, settings); !read)
            return base::Fail(read.error());
    }
    return settings;
}

base::Expected<std::optional<Settings>> LoadSettings(const std::filesystem::path& path)
{
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::optional<Settings>();
    if (ec || status.type() != std::filesystem::file_type::regular)
        return fault(Errc::RolesUnreadable, ec ? "cannot be read: " + ec.message() : "cannot be read: not a file");

    // The file is small; anything past this is not a roles file.
    constexpr std::uintmax_t kMaxBytes = 1024 * 1024;
    if (std::filesystem::file_size(path, ec) > kMaxBytes || ec)
        return fault(Errc::RolesUnreadable, "cannot be read: larger than 1 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fault(Errc::RolesUnreadable, "cannot be opened");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return fault(Errc::RolesUnreadable, "cannot be read");
    auto settings = ParseSettings(text);
    if (!settings)
        return base::Fail(settings.error());
    return std::optional<Settings>(std::move(*settings));
}

base::Expected<std::filesystem::path> SettingsFilePath()
{
    if (auto path = platform::PathFromEnvironment(kFileVariable))
        return *path;
    auto folder = platform::MachineConfigFolder();
    if (!folder)
        return base::Fail(folder.error());
    return *folder / kFileName;
}

std::string PathText(const std::filesystem::path& path)
{
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace korvex::config
