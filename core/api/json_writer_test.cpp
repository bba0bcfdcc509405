#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/api/json_writer.h"

namespace korvex::api::json {
namespace {

struct StringCase {
    const char* name;
    std::string in;
    std::string want; // without the surrounding quotes
};

class AppendStringTest : public ::testing::TestWithParam<StringCase> { };

TEST_P(AppendStringTest, Escapes)
{
    std::string out = "x";
    AppendString(out, GetParam().in);
    EXPECT_EQ(out, "x\"" + GetParam().want + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendStringTest,
    ::testing::Values(
        StringCase{"Plain", "ready 42", "ready 42"}, StringCase{"Empty", "", ""},
        StringCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        StringCase{"ShortEscapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        StringCase{"OtherControlsLowerHex", std::string("\x00\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f"},
        StringCase{"DeleteAndSlashUnchanged", "\x7f/", "\x7f/"},
        StringCase{"HtmlSafe", "<a href='x'>&</a>", "\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"},
        StringCase{"LineSeparators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        StringCase{"ValidMultibyteKept", "\u00e9\u20ac\U0001F600\u2027\u202a", "\u00e9\u20ac\U0001F600\u2027\u202a"},
        StringCase{"LoneContinuation", "a\x80z", "a\\ufffdz"},
        StringCase{"NeverValidBytes", "\xc0\xc1\xf5\xff", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"OverlongTwoByte", "\xc0\xaf", "\\ufffd\\ufffd"},
        StringCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"TruncatedAtEnd", "ok\xe2\x82", "ok\\ufffd\\ufffd"},
        StringCase{"TruncatedBeforeAscii", "\xf0\x9f\x98<", "\\ufffd\\ufffd\\ufffd\\u003c"}),
    [](const auto& info) { return info.param.name; });

TEST(WriterTest, NestedValuesInWrittenOrder)
{
    std::string out;
    Writer w(out);
    w.BeginObject()
        .Key("z")
        .Int(-7)
        .Key("list")
        .BeginArray()
        .BeginObject()
        .Key("ok")
        .Bool(true)
        .EndObject()
        .BeginArray()
        .EndArray()
        .Null()
        .String("<")
        .EndArray()
        .Key("empty")
        .BeginArray()
        .EndArray()
        .Key("a")
        .Bool(false)
        .EndObject()
        .Finish();
    EXPECT_EQ(out, R"({"z":-7,"list":[{"ok":true},[],null,"\u003c"],"empty":[],"a":false})"
                   "\n");
}

TEST(WriterTest, StringMap)
{
    using Strings = std::map<std::string, std::string>;
    using Map = std::optional<Strings>;
    struct Case {
        Map in;
        std::string want;
    } cases[] = {
        {std::nullopt, "null"},
        {Map(std::in_place), "{}"},
        // Plain byte order: upper case before lower case, UTF-8 after ASCII.
        {Strings{{"\u00e9", "4"}, {"a", "3"}, {"Z", "2"}, {"B", "1"}}, R"({"B":"1","Z":"2","a":"3","é":"4"})"},
        {Strings{{"k", "a&b"}}, R"({"k":"a\u0026b"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        Writer w(out);
        w.BeginArray().StringMap(c.in).Int(1).EndArray();
        EXPECT_EQ(out, "[" + c.want + ",1]");
    }
}

} // namespace
} // namespace korvex::api::json
