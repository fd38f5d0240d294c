// A command client that leaves while its "$SERVERS" scan runs. The scan
// sweeps host numbers 1 to 254 of every local network, so the test runs in
// a network namespace of its own, where the only network is 127.0.0.1.

#include "tests/faults/FaultFixture.h"
#include "tests/support/OwnNetwork.h"

namespace qel::test {
namespace {

class ScanFaultTest : public FaultFixture {};

TEST_F(ScanFaultTest, AskerLeavingDuringTheSweepLeavesTheRelayWorkingAndTheNextScanAnswers)
{
    QEL_RUN_IN_OWN_NETWORK();
    StartFeed();
    StartUpstream();
    StartRelay();
    ExpectStatus(0);
    const std::string found = "[Server[0] - 127.0.0.1:" + std::to_string(FeedPort) + "]";
    {
        LineClient asker;
        ASSERT_TRUE(asker.Connect(CommandPort));
        ASSERT_EQ(asker.ReadLine(), "Qel Corvane Command Port");
        ASSERT_TRUE(asker.SendLine("$SERVERS"));
        // Gone while the 254 probes of the sweep are out.
        ASSERT_TRUE(WaitForLog("] scan for data feed servers in 127.0.0.1-254\r\n", 30s)) << ActivityLog();
    }
    // The scan goes on without its asker; meanwhile the relay relays and
    // answers, and another asker hears the list as far as it goes.
    ExpectRelaying();
    LineClient second;
    ASSERT_TRUE(second.Connect(CommandPort));
    ASSERT_EQ(second.ReadLine(), "Qel Corvane Command Port");
    ASSERT_TRUE(second.SendLine("$SERVERS"));
    EXPECT_EQ(second.ReadLine(), found);
    ASSERT_TRUE(WaitForLog("] scan complete, 1 found.\r\n", 30s)) << ActivityLog();

    // The scan ended cleanly: the next one runs and answers its asker.
    ASSERT_TRUE(second.SendLine("$SERVERS"));
    EXPECT_EQ(second.ReadLine(40s), found);
    EXPECT_EQ(second.ReadLine(300ms), std::nullopt);
    second.Close();
    ExpectRelaying();
}

}  // namespace
}  // namespace qel::test
