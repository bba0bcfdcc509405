// The roles file as the package's action writes it: each result must parse
// as UTF-8 JSON and give back the queue names exactly, keep what the file
// already held, and leave the file alone when there is nothing to set.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packaging/printer_roles.h"

namespace korvex::packaging {
namespace {

using Json = nlohmann::json;

// Reads the "roles" object back out of what SetRole returned, so the tests that use it compare
// parsed JSON, where member order and whitespace do not count. An unchanged result is recorded as
// a failure but the parse still runs; text that is not JSON, or lacks "roles", throws and fails
// the test.
Json roles(const MergedRoles& merged)
{
    EXPECT_TRUE(merged.Changed);
    return Json::parse(merged.Text).at("roles");
}

TEST(PrinterRoles, QueueNamesRoundTripThroughTheFile)
{
    // Quotes, backslashes, control characters and multi-byte UTF-8 all need care in JSON, and '|'
    // is also the separator that ParseRoleAction splits on.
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
        // dump() quotes and escapes the name, so the expected text stays valid JSON for each
        // entry. The language passed in was empty, hence the default "escpos".
        EXPECT_EQ(roles(*merged),
                  Json::parse(R"({"receipt": {"language": "escpos", "queue": )" + Json(name).dump() + "}}"))
            << merged->Text;
    }
}

TEST(PrinterRoles, LanguagesAndWhatTheFileAlreadyHolds)
{
    // Carries members that SetRole is not asked to set, both inside the roles and beside them, so
    // that losing one shows up.
    const std::string held = R"({"roles": {"receipt": {"queue": "Old", "language": "escpos",
        "paperWidthDots": 384, "codeTable": "pc858", "address": "192.168.1.50:9100"},
        "label": {"queue": "Labels", "language": "tspl", "widthMm": 40}}, "comment": "by IT"})";
    // A setting lists role, language and queue in that order; an empty string leaves that part
    // unset. With {"label", "zpl", ""} the queue stays "Labels" and only the language changes.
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
        // Must stop the test here, because merged is dereferenced next. The streamed error() is
        // evaluated only on failure.
        ASSERT_TRUE(merged) << c.name << ": " << merged.error().Message();
        EXPECT_EQ(roles(*merged), Json::parse(c.want)) << c.name << "\n" << merged->Text;
        // roles() drops everything outside "roles", so the top-level comment needs a check of its
        // own, in the cases that started with one.
        if (c.existing == held) {
            EXPECT_EQ(Json::parse(merged->Text).at("comment"), "by IT") << c.name;
        }
    }
}

TEST(PrinterRoles, NothingToSetOrNothingKnown)
{
    // A language without a queue for a role the file lacks: no role made.
    auto alone = SetRole(R"({"roles": {"receipt": {"queue": "R"}}})", {"label", "tspl", ""});
    // Having nothing to do counts as success with Changed false and a note, unlike the refusals
    // below, which return no result.
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->Changed);
    EXPECT_TRUE(alone->Text.empty());
    // Guards the Notes[0] access that follows.
    ASSERT_EQ(alone->Notes.size(), 1u);
    EXPECT_NE(alone->Notes[0].find("nothing changed"), std::string::npos);

    // An unsupported language or role is refused even when a queue is given.
    EXPECT_FALSE(SetRole("", {"label", "epl", "L"}));
    EXPECT_FALSE(SetRole("", {"fiscal", "", "F"}));
    // Not UTF-8: refused rather than written into a file the bridge refuses.
    EXPECT_FALSE(SetRole("", {"receipt", "", "Caisse \xff"}));
}

TEST(PrinterRoles, ActionData)
{
    // Only the first three bars separate fields; the rest is the queue, so its own bars, quotes
    // and trailing " |" survive.
    auto action = ParseRoleAction(R"(label|tspl|C:\ProgramData\Korvex Clinic Bridge|TSC | "1" |)");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->Setting.Role, "label");
    EXPECT_EQ(action->Setting.Language, "tspl");
    EXPECT_EQ(action->Folder, R"(C:\ProgramData\Korvex Clinic Bridge)");
    EXPECT_EQ(action->Setting.Queue, R"(TSC | "1" |)");

    // Two bars only, so there is no queue field.
    EXPECT_FALSE(ParseRoleAction("receipt||C:\\x"));
    // All four fields are there, but the folder is empty.
    EXPECT_FALSE(ParseRoleAction("receipt|||Queue"));
}

} // namespace
} // namespace korvex::packaging
