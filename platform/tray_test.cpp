#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_notification_area.h"
#include "platform/tray.h"
#include "platform/tray_entry.h"

namespace korvex::platform {
namespace {

using testing::Answer;
using testing::FakeArea;

// The entry against a shell that answers each call from a script: what
// shows is what the shell holds, and the entry goes at the end in any case.
TEST(TrayEntry, FollowsWhatTheShellHolds)
{
    using enum Answer;
    struct Case {
        const char* name;
        std::deque<Answer> script;
        std::vector<std::string> calls;
        std::vector<bool> shown; // after the start, the tooltip, a taskbar's appearance
        bool removed;            // Remove's report
    };
    const Case cases[] = {
        // A taskbar that appears while the entry is there (a change of scale).
        {"added at once", {}, {"add ", "modify tip", "add tip", "modify tip", "delete"}, {true, true, true}, true},
        {"no taskbar at first", {Fails, Fails}, {"add ", "modify ", "add tip", "delete"}, {false, false, true}, true},
        {"added though the shell reported failure",
         {DoneButFails},
         {"add ", "modify ", "modify tip", "add tip", "modify tip", "delete"},
         {true, true, true},
         true},
        {"added, and the shell too busy to confirm it",
         {DoneButFails, Fails, Fails, Fails},
         {"add ", "modify ", "add tip", "modify tip", "delete"},
         {false, false, false},
         true},
        {"the taskbar's add fails too",
         {Fails, Fails, Fails, Fails},
         {"add ", "modify ", "add tip", "modify tip", "delete"},
         {false, false, false},
         true},
        {"a shown entry that will not go",
         {Works, Works, Works, Works, Fails},
         {"add ", "modify tip", "add tip", "modify tip", "delete"},
         {true, true, true},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeArea area;
        area.script = c.script;
        TrayEntry entry(area);
        std::vector<bool> shown;
        entry.Show();
        shown.push_back(entry.Shown());
        entry.SetTooltip(u"tip");
        shown.push_back(entry.Shown());
        entry.Show(); // the taskbar appears
        shown.push_back(entry.Shown());
        EXPECT_EQ(entry.Remove(), c.removed);
        EXPECT_FALSE(entry.Shown());
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(area.calls, c.calls);
        EXPECT_EQ(area.present, !c.removed); // nothing left behind unless reported
    }
}

TEST(FitTooltip, CutsToTheEntrysCapacity)
{
    const std::string a127(127, 'a');
    struct Case {
        std::string in;
        std::u16string want;
    };
    const Case cases[] = {
        {"Korvex Clinic Bridge (Legacy)", u"Korvex Clinic Bridge (Legacy)"},
        {"", u""},
        {a127, std::u16string(127, u'a')},
        {a127 + "bcd", std::u16string(127, u'a')},
        {"Zahanati \xC3\xA9 \xE2\x82\xAC", u"Zahanati \u00E9 \u20AC"},
        // A pair that would straddle the cut goes whole; one that fits stays.
        {std::string(126, 'a') + "\xF0\x9F\x8F\xA5", std::u16string(126, u'a')},
        {std::string(125, 'a') + "\xF0\x9F\x8F\xA5", std::u16string(125, u'a') + u"\U0001F3E5"},
        // Invalid UTF-8: a stray continuation, an overlong slash, a surrogate, a cut sequence.
        {"a\x80"
         "b\xC0\xAF"
         "c\xED\xA0\x80"
         "d\xE2\x82",
         u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(FitTooltip(c.in), c.want);
    }
}

// A failed add that no new taskbar follows is tried again on the timer until
// the shell confirms it, and for so many ticks only.
TEST(TrayEntry, RetriesOnTheTimerUntilTheShellConfirms)
{
    using enum Answer;
    FakeArea area;
    area.script = {Fails, Fails, Fails, Fails, Fails, Fails}; // the start and two ticks
    TrayEntry entry(area);
    EXPECT_FALSE(entry.Show());
    EXPECT_TRUE(entry.SetTooltip(u"tip")); // kept for the next try
    EXPECT_TRUE(entry.Retry());
    EXPECT_TRUE(entry.Retry());
    EXPECT_FALSE(entry.Retry()); // shown: the timer may stop
    EXPECT_TRUE(entry.Shown());
    EXPECT_TRUE(area.present);
    EXPECT_EQ(area.calls.back(), "add tip");
    EXPECT_FALSE(entry.Retry()); // nothing more to do
    EXPECT_EQ(area.calls.size(), 7u);

    FakeArea gone;
    gone.script = std::deque<Answer>(2 * (TrayEntry::kRetryAttempts + 1) + 4, Fails);
    TrayEntry never(gone);
    EXPECT_FALSE(never.Show());
    int ticks = 1;
    while (never.Retry())
        ++ticks;
    EXPECT_EQ(ticks, TrayEntry::kRetryAttempts);
    EXPECT_FALSE(never.Retry());
    EXPECT_EQ(gone.calls.size(), 2u * (TrayEntry::kRetryAttempts + 1));
    // A new taskbar brings a new round of tries.
    EXPECT_FALSE(never.Show());
    EXPECT_TRUE(never.Retry());
}

// A notification waits for the entry, and for a shell that takes it: it is
// shown with the entry's next add, once, and a newer one replaces it.
TEST(TrayEntry, ShowsANotificationOnceTheEntryShows)
{
    using enum Answer;
    struct Case {
        const char* name;
        std::deque<Answer> script;
        bool shownAtOnce; // Notify's report
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the entry shows",
         {},
         true,
         {"add ", "notify t1 / n1", "notify t2 / n2", "add ", "modify ", "add ", "modify "}},
        {"no taskbar yet", {Fails, Fails}, false, {"add ", "modify ", "add ", "notify t2 / n2", "add ", "modify "}},
        {"the shell refuses the notifications",
         {Works, Fails, Fails},
         false,
         {"add ", "notify t1 / n1", "notify t2 / n2", "add ", "modify ", "notify t2 / n2", "add ", "modify "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeArea area;
        area.script = c.script;
        TrayEntry entry(area);
        entry.Show();
        EXPECT_EQ(entry.Notify(u"t1", u"n1"), c.shownAtOnce);
        entry.Notify(u"t2", u"n2");
        entry.Show(); // a taskbar appears
        entry.Show(); // and another: nothing is left to show
        EXPECT_EQ(area.calls, c.calls);
    }
}

TEST(FitText, CutsNotificationTexts)
{
    EXPECT_EQ(FitText(std::string(100, 'a'), kNoticeTitleCapacity), std::u16string(63, u'a'));
    EXPECT_EQ(FitText(std::string(300, 'b'), kNoticeTextCapacity), std::u16string(255, u'b'));
    EXPECT_EQ(FitText("\xF0\x9F\x8F\xA5", 2), u"");
}

} // namespace
} // namespace korvex::platform
