// The printers file as the installer writes it: each result must parse as
// UTF-8 JSON and give back the queue names exactly, keep what the file
// already held, leave the file alone when there is nothing to set, and be
// taken by the bridge's reader; the fingerprint reader likewise.
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/roles.h"
#include "core/config/writer.h"

namespace korvex::config {
namespace {

using Json = nlohmann::json;

Json roles(const MergedFile& merged)
{
    EXPECT_TRUE(merged.Changed);
    return Json::parse(merged.Text).at("roles");
}

TEST(Writer, QueueNamesRoundTripThroughTheFile)
{
    const char* names[] = {
        "EPSON TM-T20III Receipt",
        R"(Caisse "Büro" 1)",
        R"(\\print-server\Étiquettes)",
        "Printer [1] {x}",
        "Ticket\tprinter\x01",
        "\xe6\xa0\x87\xe7\xad\xbe \xf0\x9f\x96\xa8",
        "a|b|c",
    };
    for (const char* name : names) {
        auto merged = SetRole("", {"receipt", "", name});
        ASSERT_TRUE(merged) << name;
        EXPECT_EQ(roles(*merged),
                  Json::parse(R"({"receipt": {"language": "escpos", "queue": )" + Json(name).dump() + "}}"))
            << merged->Text;
    }
}

TEST(Writer, LanguagesAndWhatTheFileAlreadyHolds)
{
    const std::string held = R"({"roles": {"receipt": {"queue": "Old", "language": "escpos",
        "paperWidthDots": 384, "codeTable": "pc858", "address": "192.168.1.50:9100"},
        "label": {"queue": "Labels", "language": "tspl", "widthMm": 40}}, "comment": "by IT"})";
    struct Case {
        const char* name;
        std::string existing;
        RoleSetting setting;
        const char* want; // the roles object afterwards
    };
    const Case cases[] = {
        {"a new label queue defaults to zpl",
         "",
         {"label", "", "Zebra"},
         R"({"label": {"queue": "Zebra", "language": "zpl"}})"},
        {"a new label queue in tspl",
         "",
         {"label", "tspl", "TSC"},
         R"({"label": {"queue": "TSC", "language": "tspl"}})"},
        {"a new receipt queue keeps the role's other members and the other role",
         held,
         {"receipt", "", "New"},
         R"({"receipt": {"queue": "New", "language": "escpos", "paperWidthDots": 384, "codeTable": "pc858",
             "address": "192.168.1.50:9100"}, "label": {"queue": "Labels", "language": "tspl", "widthMm": 40}})"},
        {"a language alone changes the role the file has",
         held,
         {"label", "zpl", ""},
         R"({"receipt": {"queue": "Old", "language": "escpos", "paperWidthDots": 384, "codeTable": "pc858",
             "address": "192.168.1.50:9100"}, "label": {"queue": "Labels", "language": "zpl", "widthMm": 40}})"},
        {"a file that is not JSON is written anew",
         "{\"roles\": ",
         {"receipt", "", "R"},
         R"({"receipt": {"queue": "R", "language": "escpos"}})"},
        {"roles that are no object are written anew",
         R"({"roles": []})",
         {"label", "", "L"},
         R"({"label": {"queue": "L", "language": "zpl"}})"},
        {"a file with a byte-order mark",
         "\xef\xbb\xbf{\"roles\": {}}",
         {"label", "", "L"},
         R"({"label": {"queue": "L", "language": "zpl"}})"},
    };
    for (const auto& c : cases) {
        auto merged = SetRole(c.existing, c.setting);
        ASSERT_TRUE(merged) << c.name << ": " << merged.error().Message();
        EXPECT_EQ(roles(*merged), Json::parse(c.want)) << c.name << "\n" << merged->Text;
        if (c.existing == held) {
            EXPECT_EQ(Json::parse(merged->Text).at("comment"), "by IT") << c.name;
        }
    }
}

TEST(Writer, NothingToSetOrNothingKnown)
{
    // A language without a queue for a role the file lacks: no role made.
    auto alone = SetRole(R"({"roles": {"receipt": {"queue": "R"}}})", {"label", "tspl", ""});
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->Changed);
    EXPECT_TRUE(alone->Text.empty());
    ASSERT_EQ(alone->Notes.size(), 1u);
    EXPECT_NE(alone->Notes[0].find("nothing changed"), std::string::npos);

    EXPECT_FALSE(SetRole("", {"label", "epl", "L"}));
    EXPECT_FALSE(SetRole("", {"fiscal", "", "F"}));
    // Not UTF-8: refused rather than written into a file the bridge refuses.
    EXPECT_FALSE(SetRole("", {"receipt", "", "Caisse \xff"}));
}

// Set, then read with the bridge's own reader: what the installer writes is
// what the bridge takes, and a file it would refuse is never written.
TEST(Writer, RoundTripThroughTheBridgesReader)
{
    const std::string nonAscii = "\xe6\xa0\x87\xe7\xad\xbe Caisse B\xc3\xbcro \xf0\x9f\x96\xa8";
    struct Case {
        const char* name;
        std::string existing;
        RoleSetting setting;
        RoleKind kind;          // the role read back
        std::string queue;      // its queue
        std::string address;    // its address, kept
        Language language;      // its language
        bool otherRole = false; // the other role is read back too
    };
    const Case cases[] = {
        {"a non-ASCII queue", "", {"receipt", "", nonAscii}, RoleKind::Receipt, nonAscii, "", Language::EscPos},
        {"a byte-order mark before the file",
         "\xef\xbb\xbf{\"roles\": {\"receipt\": {\"queue\": \"R\"}}}",
         {"label", "tspl", "L"},
         RoleKind::Label,
         "L",
         "",
         Language::Tspl,
         true},
        {"a queue for a role that has an address",
         R"({"roles": {"receipt": {"address": "[fe80::1]:9100", "paperWidthDots": 384}}})",
         {"receipt", "", "R"},
         RoleKind::Receipt,
         "R",
         "[fe80::1]:9100",
         Language::EscPos},
        {"beside a role that has only an address",
         R"({"roles": {"receipt": {"address": "printer.clinic.local:9100"}}})",
         {"label", "", "Z"},
         RoleKind::Label,
         "Z",
         "",
         Language::Zpl,
         true},
        {"a member for a later bridge beside roles",
         R"({"fingerprint": {"dpi": 500}, "roles": {}})",
         {"label", "", "Z"},
         RoleKind::Label,
         "Z",
         "",
         Language::Zpl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = SetRole(c.existing, c.setting);
        ASSERT_TRUE(merged) << merged.error().Message();
        ASSERT_TRUE(merged->Changed);
        auto read = ParseSettings(merged->Text);
        ASSERT_TRUE(read) << read.error().Message() << "\n" << merged->Text;
        const auto& role = read->Printers.Get(c.kind);
        ASSERT_TRUE(role) << merged->Text;
        EXPECT_EQ(role->Queue, c.queue);
        EXPECT_EQ(role->Lang, c.language);
        EXPECT_EQ(bool(read->Printers.Get(c.kind == RoleKind::Receipt ? RoleKind::Label : RoleKind::Receipt)),
                  c.otherRole);
        EXPECT_EQ(role->Address, c.address);
    }

    // A role the bridge does not know, a bad address or setting already in
    // the file: the role asked for is refused, with the reader's own fault.
    struct Refused {
        std::string existing;
        Errc fault;
        const char* named;
    };
    const Refused refused[] = {
        {R"({"roles": {"receipt": {"queue": "R"}, "scanner": {"queue": "S"}}})", Errc::UnknownRole, "\"scanner\""},
        {R"({"roles": {"label": {"address": "printer:0"}}})", Errc::AddressNotValid, "printer:0"},
        {R"({"roles": {"label": {"queue": "L", "dpmm": 99}}})", Errc::BadSetting, "dpmm"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.existing);
        auto merged = SetRole(r.existing, {"receipt", "", "New"});
        ASSERT_FALSE(merged);
        EXPECT_TRUE(merged.error().Is(r.fault)) << merged.error().Message();
        EXPECT_NE(merged.error().Message().find(r.named), std::string::npos) << merged.error().Message();
        EXPECT_NE(merged.error().Message().find("the bridge would refuse"), std::string::npos);
    }

    // A queue set over a role that had none and was refused for it mends the file.
    auto mended = SetRole(R"({"roles": {"receipt": {"language": "escpos"}}})", {"receipt", "", "R"});
    ASSERT_TRUE(mended) << mended.error().Message();
    EXPECT_TRUE(ParseSettings(mended->Text));
}

// The fingerprint reader turned on, given a resolution or turned off, then
// read with the bridge's own reader: the whole file afterwards, and what the
// bridge makes of it.
TEST(Writer, FingerprintReaderRoundTrip)
{
    const std::string roles = R"("roles": {"receipt": {"queue": "R", "paperWidthDots": 384}})";
    const std::string held = "{" + roles + R"(, "comment": "by IT"})";
    const std::string reader = R"({"fingerprint": {"dpi": 500, "sensor": "later"}, )" + roles + "}";
    struct Case {
        const char* name;
        std::string existing;
        FingerprintSetting setting;
        std::string want;            // the whole file afterwards
        std::optional<int> dpi = {}; // read back (none: the reader's own); 0: no reader at all
        bool printers = true;        // the receipt role read back
    };
    const Case cases[] = {
        {"on, in no file", "", {ReaderSwitch::On, ""}, R"({"fingerprint": {}})", std::nullopt, false},
        {"on with a resolution", "", {ReaderSwitch::On, "1000"}, R"({"fingerprint": {"dpi": 1000}})", 1000, false},
        {"on beside roles and members for IT",
         held,
         {ReaderSwitch::On, "508"},
         "{" + roles + R"(, "comment": "by IT", "fingerprint": {"dpi": 508}})",
         508},
        {"on again keeps the resolution and members for a later bridge", reader, {ReaderSwitch::On, ""}, reader, 500},
        {"a resolution alone changes the reader the file has",
         reader,
         {ReaderSwitch::Keep, "0700"},
         R"({"fingerprint": {"dpi": 700, "sensor": "later"}, )" + roles + "}",
         700},
        {"off keeps the roles", reader, {ReaderSwitch::Off, ""}, "{" + roles + "}", 0},
        {"off in a file of the reader alone leaves a roles file",
         R"({"fingerprint": {}})",
         {ReaderSwitch::Off, ""},
         R"({"roles": {}})",
         0,
         false},
        {"a file that is not JSON is written anew",
         "{\"fing",
         {ReaderSwitch::On, ""},
         R"({"fingerprint": {}})",
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = SetFingerprint(c.existing, c.setting);
        ASSERT_TRUE(merged) << merged.error().Message();
        ASSERT_TRUE(merged->Changed);
        EXPECT_EQ(Json::parse(merged->Text), Json::parse(c.want)) << merged->Text;
        auto read = ParseSettings(merged->Text);
        ASSERT_TRUE(read) << read.error().Message() << "\n" << merged->Text;
        if (c.dpi == 0) {
            EXPECT_FALSE(read->Fingerprint);
        } else {
            ASSERT_TRUE(read->Fingerprint);
            EXPECT_EQ(read->Fingerprint->Dpi, c.dpi);
        }
        EXPECT_EQ(bool(read->Printers.Receipt), c.printers);
    }

    // Nothing to do: the file is left alone.
    const std::pair<std::string, FingerprintSetting> unchanged[] = {
        {held, {ReaderSwitch::Keep, ""}},
        {held, {ReaderSwitch::Keep, "500"}},
        {held, {ReaderSwitch::Off, ""}},
    };
    for (const auto& [existing, setting] : unchanged) {
        auto merged = SetFingerprint(existing, setting);
        ASSERT_TRUE(merged) << merged.error().Message();
        EXPECT_FALSE(merged->Changed);
        EXPECT_TRUE(merged->Text.empty());
    }

    // A resolution the reader would refuse is the setting's fault, with the
    // reader's range; a file the reader refuses already is the file's, with
    // the reader's own error as the cause.
    for (const char* dpi : {"99", "2001", "5OO", "+500", " 500", "500.0", "99999999999999999999"}) {
        SCOPED_TRACE(dpi);
        auto merged = SetFingerprint(held, {ReaderSwitch::On, dpi});
        ASSERT_FALSE(merged);
        EXPECT_TRUE(merged.error().Is(Errc::BadSetting));
        EXPECT_FALSE(merged.error().Cause());
        EXPECT_NE(merged.error().Message().find("from 100 to 2000"), std::string::npos) << merged.error().Message();
    }
    auto off = SetFingerprint(reader, {ReaderSwitch::Off, "500"});
    ASSERT_FALSE(off);
    EXPECT_FALSE(off.error().Cause());
    auto refused = SetFingerprint(R"({"roles": {"scanner": {"queue": "S"}}})", {ReaderSwitch::On, "500"});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().Cause());
    EXPECT_TRUE(refused.error().Is(Errc::UnknownRole)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("the bridge would refuse"), std::string::npos);
}

} // namespace
} // namespace korvex::config
