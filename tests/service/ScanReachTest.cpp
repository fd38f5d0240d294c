// The scan's reach on the real program, in a network namespace of its own:
// with only loopback the sweep stays there; with a veth pair holding a
// private or a link-local address (nothing behind it) beside it, a feed
// listening on every interface is found under that address once and never
// swept on loopback.

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ServiceKeyFile.h"
#include "tests/support/TempDir.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

void Ip(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-c", "exec ip \"$@\"", "ip"});
    ChildProcess run("/bin/sh", std::move(args));
    const auto status = run.Wait(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0) << run.Stderr();
}

// A feed simulator on port 50000 at bind and the relay with the activity log
// on (its own feed is port 1, where nothing listens): the servers "$SERVERS"
// lists once the scan has ended, and the activity log then.
void ScanForFeeds(const std::string& bind, std::vector<std::string>& servers, std::string& log)
{
    TempDir dir;
    ChildProcess feed(QEL_FEED_SIM, {"--bind", bind, "--port", "50000", "--rate", "10"});
    ASSERT_EQ(ListeningPort(feed), 50000);
    WriteServiceKey(dir.File("HKLM.reg"),
                    {{"Input IP Address", "\"127.0.0.1\""}, {"Input Port", "\"1\""}, {"Log Activity", "dword:00000001"}});
    ChildProcess relay(QEL_CORVANE, {},
                       {{"QEL_CORVANE_HOME", dir.Path().string()}, {"QEL_REGISTRY", dir.File("HKLM.reg").string()}});
    LineClient command;
    ASSERT_TRUE(command.Connect(45000, 5s, "localhost"));
    ASSERT_EQ(command.ReadLine(), "Qel Corvane Command Port");
    command.SendLine("$SERVERS");
    // The list comes when the scan has ended, all at once.
    for (auto line = command.ReadLine(40s); line; line = command.ReadLine(300ms)) servers.push_back(*line);
    log = ReadFile(dir.File("Qel_Corvane.log"));
    relay.Terminate();
    EXPECT_EQ(relay.Wait(), 0);
}

// A private address, and a link-local one (a feed PC cabled straight to the
// relay's, with no DHCP server), with the network the address is in.
struct OwnAddress {
    const char* Network;
    const char* Address;
};

class ScanReach : public ::testing::TestWithParam<OwnAddress> {};

TEST_P(ScanReach, ItsSlash24IsSweptOnceAndLoopbackBesideItIsNot)
{
    QEL_RUN_IN_OWN_NETWORK();
    const OwnAddress& own = GetParam();
    const std::string address = own.Address;
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "add", "qel0", "type", "veth", "peer", "name", "qel1"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", own.Network, "dev", "qel0"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "qel1", "up"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "qel0", "up"}));

    std::vector<std::string> servers;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ScanForFeeds("0.0.0.0", servers, log));
    EXPECT_EQ(servers,
              (std::vector<std::string>{"[Server[0] - localhost:50000]", "[Server[1] - " + address + ":50000]"}));
    EXPECT_NE(log.find("[Local IPs [0]=127.0.0.1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Local IPs [1]=" + address + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] not swept (outside 10/8, 172.16/12, 192.168/16, 169.254/16): 127.0.0.1\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] scan for data feed servers in " + address + "-254\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("scan for data feed servers in 127."), std::string::npos) << log;
    EXPECT_EQ(log.find("Server found at:127.0.0."), std::string::npos) << log;
    EXPECT_NE(log.find("] scan complete, 2 found.\r\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(PrivateAndLinkLocal, ScanReach,
                         ::testing::Values(OwnAddress{"10.77.0.1/24", "10.77.0.1"},
                                           OwnAddress{"169.254.77.1/16", "169.254.77.1"}));

TEST(ServiceDiscovery, AFeedOnLocalhostPort50000IsFoundAsLocalhostAndUnderTheMachinesAddress)
{
    // In an own network the machine's only address is 127.0.0.1, so the
    // sweep stays on loopback.
    QEL_RUN_IN_OWN_NETWORK();
    std::vector<std::string> servers;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ScanForFeeds("127.0.0.1", servers, log));
    EXPECT_EQ(servers, (std::vector<std::string>{"[Server[0] - localhost:50000]", "[Server[1] - 127.0.0.1:50000]"}));
    EXPECT_NE(log.find("[Local IPs [0]=127.0.0.1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] scan for data feed servers in 127.0.0.1-254\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] scan complete, 2 found.\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qel::test
