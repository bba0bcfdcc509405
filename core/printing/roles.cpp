#include "core/printing/roles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/rawport/rawport.h"
#include "platform/config_folder.h"

namespace korvex::printing {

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

base::Expected<Role> parseRole(RoleKind kind, const json& value)
{
    std::string name(RoleName(kind));
    if (!value.is_object())
        return fault(Errc::RolesBadShape, "role \"" + name + "\" is not an object");
    Role role;
    role.Kind = kind;
    role.Lang = kind == RoleKind::Receipt ? Language::EscPos : Language::Zpl;

    if (auto it = value.find("queue"); it != value.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().empty())
            return fault(Errc::QueueNotText, name + ": the queue name is not text");
        role.Queue = it->get<std::string>();
    }
    if (auto it = value.find("address"); it != value.end()) {
        if (!it->is_string())
            return fault(Errc::AddressNotValid, name + ": \"address\" must be host:port");
        if (auto address = rawport::ParseAddress(it->get_ref<const std::string&>()); !address)
            return fault(Errc::AddressNotValid, name + ": " + address.error().Message());
        role.Address = it->get<std::string>();
    }
    if (role.Queue.empty() && role.Address.empty())
        return fault(Errc::NoPrinter, name + ": neither \"queue\" nor \"address\" is given");

    if (auto it = value.find("language"); it != value.end()) {
        const auto* text = it->get_ptr<const std::string*>();
        auto known = std::ranges::find_if(kLanguages, [&](const auto& l) { return text && *text == l.second; });
        if (known == kLanguages.end())
            return fault(Errc::UnknownLanguage, name + ": unknown language " + it->dump() + " (escpos, zpl or tspl)");
        role.Lang = known->first;
    }

    if (kind == RoleKind::Receipt) {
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
            return base::Fail(r.error());
        if (auto r = readNumber(value, name, "codeTableNumber", 0, 255, role.CodeTableNumber); !r)
            return base::Fail(r.error());
    } else {
        for (auto [key, field] : {std::pair{"widthMm", &role.WidthMm}, std::pair{"heightMm", &role.HeightMm}})
            if (auto r = readNumber(value, name, key, 1, 1000, *field); !r)
                return base::Fail(r.error());
        if (auto r = readNumber(value, name, "dpmm", 1, 48, role.Dpmm); !r)
            return base::Fail(r.error());
    }
    return role;
}

base::Expected<FingerprintConfig> parseFingerprint(const json& value)
{
    if (!value.is_object())
        return fault(Errc::RolesBadShape, "\"fingerprint\" is not an object");
    FingerprintConfig config;
    if (value.contains("dpi")) {
        int dpi = 0;
        if (auto r = readNumber(value, "fingerprint", "dpi", 100, 2000, dpi); !r)
            return base::Fail(r.error());
        config.Dpi = dpi;
    }
    return config;
}

} // namespace

std::string_view LanguageName(Language language)
{
    return std::ranges::find(kLanguages, language, &std::pair<Language, std::string_view>::first)->second;
}

std::string_view RoleName(RoleKind kind) { return kind == RoleKind::Receipt ? "receipt" : "label"; }

base::Expected<Roles> ParseRoles(std::string_view text)
{
    // Without exceptions: a parse error gives a discarded value. Strings
    // that are not valid UTF-8 fail the parse as well.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded())
        return fault(Errc::RolesBadJSON, "not valid JSON");
    if (!doc.is_object())
        return fault(Errc::RolesBadShape, "not a JSON object");
    Roles out;
    if (auto fingerprint = doc.find("fingerprint"); fingerprint != doc.end()) {
        auto config = parseFingerprint(*fingerprint);
        if (!config)
            return base::Fail(config.error());
        out.Fingerprint = *config;
    }
    auto roles = doc.find("roles");
    if (roles == doc.end() && out.Fingerprint)
        return out;
    if (roles == doc.end() || !roles->is_object())
        return fault(Errc::RolesBadShape, "\"roles\" is missing or not an object");

    for (const auto& [key, value] : roles->items()) {
        RoleKind kind;
        if (key == "receipt")
            kind = RoleKind::Receipt;
        else if (key == "label")
            kind = RoleKind::Label;
        else
            return fault(Errc::UnknownRole, "unknown role " + json(key).dump() + " (receipt or label)");
        auto role = parseRole(kind, value);
        if (!role)
            return base::Fail(role.error());
        (kind == RoleKind::Receipt ? out.Receipt : out.Label) = std::move(*role);
    }
    return out;
}

base::Expected<std::optional<Roles>> LoadRoles(const std::filesystem::path& path)
{
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::optional<Roles>();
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
    auto roles = ParseRoles(text);
    if (!roles)
        return base::Fail(roles.error());
    return std::optional<Roles>(std::move(*roles));
}

base::Expected<std::filesystem::path> RolesFilePath()
{
    if (auto path = platform::PathFromEnvironment(kRolesFileVariable))
        return *path;
    auto folder = platform::MachineConfigFolder();
    if (!folder)
        return base::Fail(folder.error());
    return *folder / "printers.json";
}

std::string PathText(const std::filesystem::path& path)
{
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace korvex::printing
