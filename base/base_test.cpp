#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"

namespace korvex::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ParseBoundedJson, CountsEveryValueAndStopsPastTheBound)
{
    const struct {
        const char* text;
        std::size_t most;
        const char* error; // none when parsed
    } cases[] = {
        {R"({"a": [1, "x", {}], "b": null})", 6, nullptr},
        {R"({"a": [1, "x", {}], "b": null})", 5, "has more than 5 values"},
        {"[[[[[[]]]]]]", 6, nullptr},
        {"[[[[[[]]]]]]", 5, "has more than 5 values"},
        {"[{},{},{},{},{},{},{},{}", 4, "has more than 4 values"}, // counted before the syntax fault
        {"{\"a\": }", 100, "is not valid JSON"},
        {"", 100, "is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto doc = ParseBoundedJson(c.text, c.most);
        if (c.error)
            EXPECT_EQ(doc ? "parsed" : doc.error().Message(), c.error) << c.text;
        else
            EXPECT_TRUE(doc) << c.text;
    }
}

TEST(Quote, EscapesLikeAGoStringLiteral)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"fake-device", R"("fake-device")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("nul\0end", 7), R"("nul\x00end")"},
        {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
        // Printable non-ASCII stays as it is, whatever its script or plane.
        {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
         "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        // A valid U+FFFD is printable; invalid bytes are shown one by one.
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"a\xff"
         "b",
         R"("a\xffb")"},
        {"\xe6\x97", R"("\xe6\x97")"},                 // cut-off sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong "/"
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // UTF-16 surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // beyond U+10FFFF
        // Code points that are valid but not printable.
        {"\xc2\x85", R"("\u0085")"},             // C1 control
        {"\xc2\xa0", R"("\u00a0")"},             // no-break space
        {"\xc2\xad", R"("\u00ad")"},             // soft hyphen
        {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
        {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
        {"\xee\x80\x80", R"("\ue000")"},         // private use
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}, // non-character, last plane
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(Quote(in), want) << want;
}

TEST(ToUTF16, PairsPastTheBasicPlaneAndOneReplacementPerInvalidByte)
{
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"Korvex", u"Korvex"},
        {"Zahanati \xc3\xa9 \xe2\x82\xac \xef\xbf\xbf", u"Zahanati \u00e9 \u20ac \uffff"},
        {"\xf0\x90\x80\x80 \xf0\x9f\x8f\xa5 \xf4\x8f\xbf\xbf", u"\U00010000 \U0001f3e5 \U0010ffff"},
        {std::string("nul\0end", 7), std::u16string(u"nul\0end", 7)},
        {"a\xff"
         "b",
         u"a\ufffdb"},
        {"\xe6\x97", u"\ufffd\ufffd"},                       // cut-off sequence
        {"\xc0\xaf", u"\ufffd\ufffd"},                       // overlong "/"
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},             // UTF-16 surrogate
        {"\xf4\x90\x80\x80z", u"\ufffd\ufffd\ufffd\ufffdz"}, // beyond U+10FFFF
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(ToUTF16(in), want) << Quote(in);
}

TEST(EscapeHTML, TwoRuleSets)
{
    struct Case {
        std::string in, html, text;
    };
    const Case cases[] = {
        {"plain /path?q=1", "plain /path?q=1", "plain /path?q=1"},
        {R"(<a href="x">&'</a>)", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;",
         "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
        // Only the page's rules replace NUL and "+".
        {std::string("a\0b+c", 5), std::string("a\0b+c", 5),
         "a\xef\xbf\xbd"
         "b&#43;c"},
        // Bytes past ASCII pass unchanged, valid or not.
        {"h\xc3\xa9\xff", "h\xc3\xa9\xff", "h\xc3\xa9\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeHTML(c.in), c.html) << c.in;
        EXPECT_EQ(EscapeHTMLText(c.in), c.text) << c.in;
    }
}

TEST(Since, UsesTheMonotonicReadingsOnlyWhenBothHaveOne)
{
    const auto wall = system_clock::time_point{} + 1000h;
    const auto mono = steady_clock::time_point{} + 50h;
    // The wall clock was set back an hour while five seconds went by.
    const Time start{wall, mono};
    const Time now{wall - 1h, mono + 5s};
    EXPECT_EQ(Since(start, now), 5s);

    const Time startWall{wall, std::nullopt};
    const Time nowWall{wall - 1h, std::nullopt};
    EXPECT_EQ(Since(startWall, now), -1h);
    EXPECT_EQ(Since(start, nowWall), -1h);
    EXPECT_EQ(Since(startWall, Time{wall + 1500ms, std::nullopt}), 1500ms);

    const Time taken = Time::Now();
    EXPECT_TRUE(taken.Mono.has_value());
    EXPECT_FALSE(taken.IsZero());
    EXPECT_TRUE(Time{}.IsZero());
    EXPECT_GE(Since(taken), 0ns);
}

} // namespace
} // namespace korvex::base
