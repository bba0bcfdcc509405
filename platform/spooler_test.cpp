// The job-state mappings of both systems, on every system. Wine's GetJob is a
// stub, so the winspool bits are only ever seen here; the spoolers
// themselves are tested over a private CUPS by tests/print.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spooler.h"

namespace korvex::platform {
namespace {

struct CupsCase {
    int state;
    std::vector<std::string> reasons;
    SpoolJobState want;
};

TEST(CupsJobState, ReadsTheStateAndWhatHoldsTheJob)
{
    using enum SpoolJobState;
    const CupsCase cases[] = {
        {3, {"none"}, Spooled},
        {4, {"job-hold-until-specified"}, Spooled},
        {3, {"printer-stopped"}, Spooled}, // a paused queue: still waiting
        {3, {"job-incoming", "offline-report"}, Offline},
        {5, {"job-printing"}, Printing},
        {5, {"job-printing", "media-empty-error"}, PaperOut},
        {5, {"media-needed"}, PaperOut},
        {5, {"offline-report", "media-empty-warning"}, PaperOut}, // the one a person can fix at the printer
        {5, {"media-emptyish"}, Printing},                        // a keyword, not a prefix of one
        {6, {"job-stopped"}, Error},
        {6, {"offline"}, Offline},
        {7, {"job-canceled-by-user"}, Deleted},
        {8, {"aborted-by-system"}, Error},
        {9, {"job-completed-successfully"}, Printed},
        {9, {"job-completed-with-errors"}, Error},
        {0, {}, Unknown},
        {10, {}, Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CupsJobState(c.state, c.reasons), c.want) << c.state << " " << testing::PrintToString(c.reasons);
}

TEST(WinspoolJobState, ReadsTheStatusBitsByPrecedence)
{
    using enum SpoolJobState;
    using namespace winspool;
    const std::pair<std::uint32_t, SpoolJobState> cases[] = {
        {0, Spooled},
        {JobSpooling, Spooled},
        {JobPaused, Spooled},
        {JobRestart, Spooled},
        {JobPrinting, Printing},
        {JobPrinting | JobPaperOut, PaperOut},
        {JobPrinting | JobOffline, Offline},
        {JobOffline | JobPaperOut, PaperOut},
        {JobPrinting | JobError, Error},
        {JobBlockedDevQ, Error},
        {JobUserIntervention | JobPrinting, Error},
        {JobPrinted, Printed},
        {JobPrinted | JobDeleting, Printed}, // removed from the queue once printed
        {JobComplete, Printed},
        {JobDeleting, Deleted},
        {JobDeleted | JobError, Deleted},
        {0x80000000, Spooled}, // bits a later system adds
    };
    for (const auto& [bits, want] : cases)
        EXPECT_EQ(WinspoolJobState(bits), want) << std::hex << bits;
}

} // namespace
} // namespace korvex::platform
