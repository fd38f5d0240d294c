// The rules of the feed-server searches: which local addresses have their
// /24 swept, and which first line shows a feed source.
#include <gtest/gtest.h>

#include "common/FeedScan.h"

namespace qel {
namespace {

struct SweepCase {
    std::vector<std::string> Addresses;
    std::vector<std::string> Prefixes;
    std::vector<std::string> Outside;
};

TEST(FeedScan, PrivateAndLinkLocalNetworksAreSweptLoopbackOnlyWhenAloneTheRestNever)
{
    const SweepCase cases[] = {
        // Loopback beside a private address is left out.
        {{"127.0.0.1", "10.20.30.40"}, {"", "10.20.30."}, {"127.0.0.1"}},
        // Loopback alone is swept.
        {{"127.0.0.1"}, {"127.0.0."}, {}},
        {{"127.0.0.1", "127.0.1.1"}, {"127.0.0.", "127.0.1."}, {}},
        // Range edges of 172.16/12 and 192.168/16.
        {{"172.16.0.1", "172.31.255.9", "172.15.1.1", "172.32.1.1"},
         {"172.16.0.", "172.31.255.", "", ""},
         {"172.15.1.1", "172.32.1.1"}},
        {{"192.168.1.10", "192.169.1.10", "11.0.0.1"}, {"192.168.1.", "", ""}, {"192.169.1.10", "11.0.0.1"}},
        // Link-local 169.254/16 is swept like a private range, to its edges.
        {{"127.0.0.1", "169.254.3.4", "169.254.255.1", "169.253.1.1", "169.255.1.1"},
         {"", "169.254.3.", "169.254.255.", "", ""},
         {"127.0.0.1", "169.253.1.1", "169.255.1.1"}},
        // Public and malformed addresses are not swept; loopback is not alone
        // beside them either.
        {{"127.0.0.1", "8.8.8.8"}, {"", ""}, {"127.0.0.1", "8.8.8.8"}},
        {{"::1", "10.0.0.256", "10.0.0", "10.0.0.1.2", " 10.0.0.1", "10.0.0.5"},
         {"", "", "", "", "", "10.0.0."},
         {"::1", "10.0.0.256", "10.0.0", "10.0.0.1.2", " 10.0.0.1"}},
        // One /24 is swept once.
        {{"192.168.7.2", "192.168.7.3", "192.168.7.2"}, {"192.168.7.", "", ""}, {}},
        {{}, {}, {}},
    };
    for (const SweepCase& c : cases) {
        const TSweepPlan plan = PlanSweep(c.Addresses);
        EXPECT_EQ(plan.Prefixes, c.Prefixes) << testing::PrintToString(c.Addresses);
        EXPECT_EQ(plan.Outside, c.Outside) << testing::PrintToString(c.Addresses);
    }
}

// The service's scan and the console's offline probe used to test a line
// each in their own way: the scan wanted a "$" and an upper-case second
// letter other than "U"; the console only a "$" and two characters. They now
// share the scan's rule. The console's probe shows what the service's scan
// would then record, and that list moves the relay's input (the health check
// takes the first server found), so a listener that merely echoes a "$" must
// not pass for a feed on either side.
struct FeedLineCase {
    const char* Line;
    bool ScanTook;     // the service's scan before
    bool ConsoleTook;  // the console's probe before
    bool Feed;         // both now
};

TEST(FeedScan, AFeedLineHoldsADollarAndAnUpperCaseSecondLetterOtherThanU)
{
    const FeedLineCase cases[] = {
        // Where the two agreed.
        {"$F,1,\"Heat 1\",\"Qel Arena\"", true, true, true},
        {"$A", true, true, true},
        {"$F,1\r\n", true, true, true},  // as the scan's probe reads it, line end and all
        {"AB$", true, true, true},         // the "$" may stand anywhere
        {"Tivra Scoreboard", false, false, false},
        {"$", false, false, false},
        {"", false, false, false},
        // Where they differed: the console took each of these for a feed.
        {"$U,3", false, true, false},
        {"$1,4", false, true, false},
        {"$f,5", false, true, false},
        {"$$", false, true, false},
        {"x$", false, true, false},
        {"$\r\n", false, true, false},
        {" $F,1", false, true, false},
    };
    // The console's former test, to keep its column honest.
    const auto consoleTook = [](std::string_view line) {
        return line.size() >= 2 && line.find('$') != std::string_view::npos;
    };
    for (const FeedLineCase& c : cases) {
        EXPECT_EQ(IsFeedLine(c.Line), c.Feed) << testing::PrintToString(c.Line);
        EXPECT_EQ(c.Feed, c.ScanTook) << "the scan's own rule is kept: " << testing::PrintToString(c.Line);
        EXPECT_EQ(consoleTook(c.Line), c.ConsoleTook) << testing::PrintToString(c.Line);
    }
}

}  // namespace
}  // namespace qel
