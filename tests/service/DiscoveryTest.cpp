// The feed-server scan with short waits and a loopback address list: each
// feed peer is bound to one 127.x address, so the sweep never leaves loopback.

#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

// A feed server that sends one line to every client as it connects.
struct FeedPeer {
    // Port "0" lets the system choose the port, which tests read back with BoundPort(); a fixed
    // port such as 50000 is one the sweep probes on each address.
    FeedPeer(net::EventLoop& loop, const std::string& addr, const std::string& port, std::string line)
        : Server(loop, "FeedPeer"), Line(std::move(line))
    {
        Server.SetAddr(addr);
        Server.SetPort(port);
        // Each connection gets the line once, ending in "\r\n"; Connects lets a test show that the
        // scan reached a peer even when its line is not counted as a feed.
        Server.OnClientConnect = [this](net::TWSocketServer&, net::TWSocketClient& client, int) {
            ++Connects;
            client.Send(Line + "\r\n");
        };
        Server.Listen();
    }
    net::TWSocketServer Server;
    std::string Line;
    int Connects = 0;
};

class DiscoveryTest : public CorvaneFixture {
protected:
    void StartWith(const std::string& inputAddr, const std::string& inputPort, std::vector<std::string> local)
    {
        // The upstream points at port 1 and only the input address and port come from the test, so
        // the scan's result rests on the configured source and the sweep alone.
        Values values = LoopbackValues(inputPort, "1");
        values["Input IP Address"] = Str(inputAddr);
        WriteRegistry(values);
        LocalAddresses = std::move(local);
        CreateModule();
        Module->StartService();
    }

    // Asks for "$SERVERS" and collects the reply once the scan has ended.
    std::vector<std::string> Servers(Client& client)
    {
        // Clearing first drops the banner and earlier replies, so only this request's lines are
        // returned.
        client.Lines.clear();
        client.Socket.SendLine("$SERVERS");
        // Waiting for the scan to start before waiting for it to end keeps the second wait from
        // passing at once, before "$SERVERS" has been read.
        EXPECT_TRUE(PumpUntil([&] { return Module->Scanning(); }, std::chrono::seconds(1)));
        EXPECT_TRUE(PumpUntil([&] { return !Module->Scanning(); }, std::chrono::seconds(20)));
        Pump(std::chrono::milliseconds(50));
        std::vector<std::string> lines;
        // Each stored line ends in "\r\n"; cutting two characters leaves the bare text.
        for (const std::string& line : client.Lines) lines.push_back(line.substr(0, line.size() - 2));
        return lines;
    }

    std::unique_ptr<Client> CommandClient()
    {
        auto client = std::make_unique<Client>(Loop, Module->CommandSocket.BoundPort());
        // The one line awaited is the banner, so the client is connected and heard before a test
        // sends anything.
        EXPECT_TRUE(PumpUntil([&] { return client->Lines.size() == 1; }));
        return client;
    }
};

TEST_F(DiscoveryTest, FindsTheConfiguredSourceFirstThenTheSweepAndSkipsNonFeedLines)
{
    // The configured source listens on a system-chosen port and is expected as Server[0]; the
    // other four share the sweep's fixed ports, and only swept's "$C" line is counted.
    FeedPeer configured(Loop, "127.0.5.20", "0", "$F,1,configured");
    FeedPeer swept(Loop, "127.0.5.7", "50000", "$C,2,swept");
    FeedPeer upper_u(Loop, "127.0.5.8", "50000", "$U,3");
    FeedPeer digit(Loop, "127.0.5.9", "50003", "$1,4");
    FeedPeer lower(Loop, "127.0.5.10", "50003", "$f,5");
    StartWith("127.0.5.20", configured.Server.BoundPort(), {"127.0.5.1"});
    auto client = CommandClient();

    const std::vector<std::string> lines = Servers(*client);
    const std::vector<std::string> expected = {
        "[Server[0] - 127.0.5.20:" + configured.Server.BoundPort() + "]",
        "[Server[1] - 127.0.5.7:50000]",
    };
    EXPECT_EQ(lines, expected);
    // These three were connected to but are missing from the list, which shows their lines were
    // read and refused.
    EXPECT_GE(upper_u.Connects + digit.Connects + lower.Connects, 3);
    const std::string log = ActivityLog();
    EXPECT_NE(log.find("[Local IPs [0]=127.0.5.1\r\n"), std::string::npos);
    EXPECT_NE(log.find("] scan with NIC 127.0.5.1\r\n"), std::string::npos);
    EXPECT_NE(log.find("] scan for data feed servers in 127.0.5.1-254\r\n"), std::string::npos);
    EXPECT_NE(log.find("] Server found at:127.0.5.7:50000\r\n"), std::string::npos);
    EXPECT_NE(log.find("] scan complete, 2 found.\r\n"), std::string::npos);
}

TEST_F(DiscoveryTest, NothingFoundAnswersNoLineAndAnAddressWithoutADotIsNotSwept)
{
    // Nothing listens on port 1, and "::1" has no dot, so no network is swept.
    StartWith("127.0.6.50", "1", {"::1"});
    auto client = CommandClient();
    EXPECT_TRUE(Servers(*client).empty());
    const std::string log = ActivityLog();
    EXPECT_NE(log.find("] scan with NIC ::1\r\n"), std::string::npos);
    EXPECT_EQ(log.find("scan for data feed servers in"), std::string::npos);
    EXPECT_NE(log.find("] scan complete, 0 found.\r\n"), std::string::npos);
}

TEST_F(DiscoveryTest, ASecondAskDuringAScanIsAnsweredAtOnceAndOtherCommandsGoOn)
{
    FeedPeer configured(Loop, "127.0.5.21", "0", "$F,1");
    StartWith("127.0.5.21", configured.Server.BoundPort(), {"127.0.7.1"});
    auto first = CommandClient();
    auto second = CommandClient();
    first->Socket.SendLine("$SERVERS");
    // One server found while the scan is still running is the state the second request needs.
    ASSERT_TRUE(PumpUntil([&] { return Module->FoundServers().size() == 1; }));
    ASSERT_TRUE(Module->Scanning());
    second->Lines.clear();
    second->Socket.SendLine("$SERVERS");
    second->Socket.SendLine("$CODE");
    // Both replies arriving shows that a second "$SERVERS" is answered from the list found so far,
    // and that "$CODE" is not held back by the scan.
    ASSERT_TRUE(PumpUntil([&] { return second->Lines.size() == 2; }));
    EXPECT_EQ(second->Lines[0], "[Server[0] - 127.0.5.21:" + configured.Server.BoundPort() + "]\r\n");
    EXPECT_EQ(second->Lines[1], "[SOURCE:Set email]\r\n");
    EXPECT_TRUE(Module->Scanning());
    EXPECT_TRUE(PumpUntil([&] { return !Module->Scanning(); }, std::chrono::seconds(20)));
}

TEST_F(DiscoveryTest, AskerLeavingDuringTheScanStillEndsItCleanly)
{
    StartWith("127.0.5.22", "1", {"127.0.8.1"});
    auto client = CommandClient();
    client->Socket.SendLine("$SERVERS");
    ASSERT_TRUE(PumpUntil([&] { return Module->Scanning(); }));
    // Dropping the asker mid-scan closes its socket; the scan must still finish, and the command
    // port must still serve a new client.
    client.reset();
    EXPECT_TRUE(PumpUntil([&] { return !Module->Scanning(); }, std::chrono::seconds(20)));
    auto again = CommandClient();
    EXPECT_EQ(Command("$CODE", 1), std::vector<std::string>{"[SOURCE:Set email]"});
}

TEST_F(DiscoveryTest, LostInputMovesToTheFirstServerFoundWhenTheSourceWasNotFound)
{
    FeedPeer swept(Loop, "127.0.9.5", "50000", "$A,1");
    StartWith("127.0.9.99", "1", {"127.0.9.1"});
    auto client = CommandClient();
    ASSERT_EQ(Servers(*client), std::vector<std::string>{"[Server[0] - 127.0.9.5:50000]"});
    // A direct tick finds the configured input gone and switches it to the first swept server.
    Module->HealthCheck();
    EXPECT_EQ(Module->InputClient.Addr(), "127.0.9.5");
    EXPECT_EQ(Module->InputClient.Port(), "50000");
    EXPECT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
}

}  // namespace
}  // namespace qel::test
