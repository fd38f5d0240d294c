// The scan's reach: which local addresses have their /24 swept.
#include <gtest/gtest.h>

#include "platform/net/SweepRange.h"

namespace qel::net {
namespace {

struct SweepCase {
    std::vector<std::string> Addresses;
    std::vector<std::string> Prefixes;
    std::vector<std::string> Outside;
};

TEST(SweepRange, PrivateAndLinkLocalNetworksAreSweptLoopbackOnlyWhenAloneTheRestNever)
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

}  // namespace
}  // namespace qel::net
