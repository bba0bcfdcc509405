#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/config/address.h"
#include "core/config/roles.h"

namespace korvex::config {
namespace {

// The roles of a file's text.
base::Expected<Roles> readRoles(std::string_view text)
{
    auto settings = ParseSettings(text);
    if (!settings)
        return base::Fail(settings.error());
    return settings->Printers;
}

TEST(Roles, ReadsEachMemberAndTheDefaults)
{
    auto roles = readRoles(R"({"roles": {
        "receipt": {"queue": "Kassen-Drucker Süd", "paperWidthDots": 384, "codeTable": "pc858",
                    "address": "192.168.1.50:9100", "futureMember": [1, 2]},
        "label": {"queue": "Etiketten", "language": "tspl", "widthMm": 40, "heightMm": 25, "dpmm": 12}},
        "comment": "members the bridge does not know are ignored"})");
    ASSERT_TRUE(roles) << roles.error().Message();
    ASSERT_TRUE(roles->Receipt && roles->Label);
    const Role& receipt = *roles->Receipt;
    EXPECT_EQ(receipt.Kind, RoleKind::Receipt);
    EXPECT_EQ(receipt.Queue, "Kassen-Drucker Süd");
    EXPECT_EQ(receipt.Address, "192.168.1.50:9100");
    EXPECT_EQ(receipt.Lang, Language::EscPos);
    EXPECT_EQ(receipt.PaperWidthDots, 384);
    EXPECT_EQ(receipt.Table, compose::CodeTable::PC858);
    EXPECT_EQ(receipt.CodeTableNumber, 19); // the table's usual number
    const Role& label = *roles->Label;
    EXPECT_EQ(label.Lang, Language::Tspl);
    EXPECT_EQ(label.WidthMm, 40);
    EXPECT_EQ(label.HeightMm, 25);
    EXPECT_EQ(label.Dpmm, 12);

    auto defaults = readRoles(R"({"roles": {"label": {"queue": "L"}}})");
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->Receipt);
    EXPECT_EQ(defaults->Label->Lang, Language::Zpl);
    EXPECT_EQ(defaults->Label->WidthMm, 50);
    EXPECT_EQ(defaults->Label->HeightMm, 30);
    EXPECT_EQ(defaults->Label->Dpmm, 8);

    auto table = readRoles(R"({"roles": {"receipt": {"queue": "R", "codeTable": "wpc1252", "codeTableNumber": 47}}})");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->Receipt->Table, compose::CodeTable::WPC1252);
    EXPECT_EQ(table->Receipt->CodeTableNumber, 47); // this printer's own number wins
    EXPECT_EQ(table->Receipt->PaperWidthDots, 576);
    EXPECT_EQ(table->Receipt->Codes, compose::CodesAs::Native);
    EXPECT_EQ(table->Receipt->Images, compose::ImageCommand::Raster);

    for (const auto& [command, want] :
         {std::pair{"raster", compose::ImageCommand::Raster}, std::pair{"graphics", compose::ImageCommand::Graphics},
          std::pair{"column", compose::ImageCommand::Column}}) {
        auto pictures = readRoles(R"({"roles": {"receipt": {"queue": "R", "codes": "image", "imageCommand": ")" +
                                  std::string(command) + R"("}}})");
        ASSERT_TRUE(pictures) << command;
        EXPECT_EQ(pictures->Receipt->Codes, compose::CodesAs::Image);
        EXPECT_EQ(pictures->Receipt->Images, want);
    }

    auto none = readRoles(R"({"roles": {}})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Empty());
}

TEST(Roles, TheFingerprintMemberTurnsTheReaderOn)
{
    struct Case {
        const char* text;
        bool reader;
        std::optional<int> dpi;
        bool receipt;
    };
    const Case cases[] = {
        {R"({"roles": {"receipt": {"queue": "R"}}})", false, std::nullopt, true},
        {R"({"roles": {}, "fingerprint": {}})", true, std::nullopt, false},
        {R"({"fingerprint": {"dpi": 500, "futureMember": 1}})", true, 500, false}, // no "roles" needed
        {R"({"roles": {"receipt": {"queue": "R"}}, "fingerprint": {"dpi": 1000}})", true, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto settings = ParseSettings(c.text);
        ASSERT_TRUE(settings) << settings.error().Message();
        ASSERT_EQ(settings->Fingerprint.has_value(), c.reader);
        if (c.reader) {
            EXPECT_EQ(settings->Fingerprint->Dpi, c.dpi);
        }
        EXPECT_EQ(settings->Printers.Receipt.has_value(), c.receipt);
    }
}

TEST(Roles, EachFaultIsNamed)
{
    struct Case {
        const char* text;
        Errc fault;
        const char* named; // a part of the message
    };
    const Case cases[] = {
        {"", Errc::RolesBadJSON, "JSON"},
        {"{\"roles\": {\"receipt\": {\"queue\": \"R\"}}", Errc::RolesBadJSON, "JSON"},
        {"{\"roles\": {\"receipt\": {\"queue\": \"\xC3\x28\"}}}", Errc::RolesBadJSON, "JSON"}, // not UTF-8
        {"[]", Errc::RolesBadShape, "object"},
        {"{}", Errc::RolesBadShape, "roles"},
        {R"({"roles": ["receipt"]})", Errc::RolesBadShape, "roles"},
        {R"({"roles": {"receipt": "Q"}})", Errc::RolesBadShape, "receipt"},
        {R"({"roles": {"fingerprint": {"queue": "Q"}}})", Errc::UnknownRole, "\"fingerprint\""},
        {R"({"roles": {"Receipt": {"queue": "Q"}}})", Errc::UnknownRole, "\"Receipt\""},
        {R"({"roles": {"label": {"queue": "Q", "language": "epl"}}})", Errc::UnknownLanguage, "\"epl\""},
        {R"({"roles": {"label": {"queue": "Q", "language": 1}}})", Errc::UnknownLanguage, "label"},
        {R"({"roles": {"receipt": {"queue": 5}}})", Errc::QueueNotText, "receipt"},
        {R"({"roles": {"receipt": {"queue": null}}})", Errc::QueueNotText, "queue"},
        {R"({"roles": {"receipt": {"queue": ""}}})", Errc::QueueNotText, "queue"},
        {R"({"roles": {"receipt": {"queue": ["R"]}}})", Errc::QueueNotText, "queue"},
        {R"({"roles": {"receipt": {"language": "escpos"}}})", Errc::NoPrinter, "receipt"},
        {R"({"roles": {"receipt": {"address": "printer"}}})", Errc::AddressNotValid, "address"},
        {R"({"roles": {"receipt": {"address": "printer:0"}}})", Errc::AddressNotValid, "address"},
        {R"({"roles": {"receipt": {"address": "printer:70000"}}})", Errc::AddressNotValid, "address"},
        {R"({"roles": {"receipt": {"address": "a b:9100"}}})", Errc::AddressNotValid, "address"},
        {R"({"roles": {"receipt": {"queue": "R", "codeTable": "pc999"}}})", Errc::BadSetting, "pc999"},
        {R"({"roles": {"receipt": {"queue": "R", "codes": "drawn"}}})", Errc::BadSetting, "codes"},
        {R"({"roles": {"receipt": {"queue": "R", "imageCommand": 1}}})", Errc::BadSetting, "imageCommand"},
        {R"({"roles": {"receipt": {"queue": "R", "paperWidthDots": "576"}}})", Errc::BadSetting, "paperWidthDots"},
        {R"({"roles": {"receipt": {"queue": "R", "paperWidthDots": 57.6}}})", Errc::BadSetting, "paperWidthDots"},
        {R"({"roles": {"label": {"queue": "L", "dpmm": 0}}})", Errc::BadSetting, "dpmm"},
        {R"({"roles": {"label": {"queue": "L", "widthMm": -50}}})", Errc::BadSetting, "widthMm"},
        {R"({"fingerprint": []})", Errc::RolesBadShape, "fingerprint"},
        {R"({"fingerprint": {"dpi": 50}})", Errc::BadSetting, "dpi"},
        {R"({"fingerprint": {"dpi": "500"}, "roles": {}})", Errc::BadSetting, "dpi"},
        {R"({"fingerprint": {}, "roles": []})", Errc::RolesBadShape, "roles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto roles = readRoles(c.text);
        ASSERT_FALSE(roles);
        EXPECT_EQ(roles.error().Code(), make_error_code(c.fault)) << roles.error().Message();
        EXPECT_NE(roles.error().Message().find(c.named), std::string::npos) << roles.error().Message();
    }

    // Addresses that are fine.
    for (const char* address : {"printer.clinic.local:9100", "10.0.0.7:9100", "[fe80::1]:9100"}) {
        auto roles = readRoles(std::string(R"({"roles": {"receipt": {"address": ")") + address + "\"}}}");
        EXPECT_TRUE(roles) << address;
    }
}

// The installer checks addresses without a network library: the IPv6 forms
// are written out, and each must be told from what only looks like one.
TEST(Roles, AddressesInBrackets)
{
    for (const char* host : {"::1", "::", "fe80::1", "1:2:3:4:5:6:7:8", "1::8", "1:2:3:4:5:6:7::", "::ffff:10.0.0.1",
                             "FE80::A:b", "fe80::1%eth0", "10.0.0.1", "printer"}) {
        auto address = ParseAddress(std::string("[").append(host).append("]:9100"));
        ASSERT_TRUE(address) << host;
        EXPECT_EQ(address->Host, host);
    }
    for (const char* host : {"", ":", ":::", "1::2::3", "12345::1", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:", ":1",
                             "g::1", "::ffff:10.0.0.256", "::1.2.3", "fe80::1%", "fe80::1%a b", "[::1]"}) {
        EXPECT_FALSE(ParseAddress(std::string("[").append(host).append("]:9100"))) << host;
    }
}

class RolesFile : public ::testing::Test {
protected:
    RolesFile() : dir_(std::filesystem::temp_directory_path() / ("korvex-roles-" + std::to_string(std::rand())))
    {
        std::filesystem::create_directories(dir_);
    }
    ~RolesFile() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& text)
    {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(RolesFile, MissingMeansNoneUnreadableAndBadAreFaults)
{
    auto missing = LoadSettings(dir_ / "printers.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // Notepad writes a byte order mark.
    auto bom = LoadSettings(write("bom.json", "\xEF\xBB\xBF{\"roles\": {\"receipt\": {\"queue\": \"R\"}}}"));
    ASSERT_TRUE(bom) << bom.error().Message();
    ASSERT_TRUE(*bom && (*bom)->Printers.Receipt);
    EXPECT_EQ((*bom)->Printers.Receipt->Queue, "R");

    auto directory = LoadSettings(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().Code(), make_error_code(Errc::RolesUnreadable));

    auto bad = LoadSettings(write("bad.json", "{\"roles\": {\"scanner\": {}}}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Code(), make_error_code(Errc::UnknownRole));
}

} // namespace
} // namespace korvex::config
