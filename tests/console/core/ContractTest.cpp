// The real service's reports, each line through the console's parser: every
// line the service sends is recognised as what it is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/core/Report.h"
#include "tests/console/core/FakePlatform.h"
#include "tests/service/CorvaneFixture.h"

namespace qel::console::test {
namespace {

using Lines = std::vector<std::string>;

// A feed source that sends one feed line to every client as it connects, so
// that the service's scan counts it as found.
struct FeedSource {
    // Binds to loopback with port "0", so the service config and the expected lines must use
    // Port(), never a fixed number.
    explicit FeedSource(net::EventLoop& loop) : Server(loop, "FeedSource")
    {
        Server.SetAddr("127.0.0.1");
        Server.SetPort("0");
        Server.OnClientConnect = [](net::TWSocketServer&, net::TWSocketClient& client, int) {
            client.Send("$F,1,contract\r\n");
        };
        // Listen comes after OnClientConnect is set, so every client that connects gets the feed
        // line.
        Server.Listen();
    }
    std::string Port() const { return Server.BoundPort(); }
    // Counts only clients in the wsConnected state; the test waits for exactly one, the service's
    // input client.
    int Connected() const
    {
        int n = 0;
        for (int i = 0; i < Server.ClientCount(); ++i)
            n += Server.Client(i).State() == net::wsConnected ? 1 : 0;
        return n;
    }
    net::TWSocketServer Server;
};

class ServiceContractTest : public qel::test::CorvaneFixture {
protected:
    // Turns each report line into its Describe text, in order, so a whole report compares as one
    // vector of strings.
    static Lines Parse(const std::vector<std::string>& report)
    {
        Lines seen;
        for (const std::string& line : report)
            seen.push_back(Describe(ParseReport(line)));
        return seen;
    }
};

TEST_F(ServiceContractTest, EveryReportLineIsRecognised)
{
    using qel::test::Dword;
    using qel::test::Str;
    FeedSource feed(Loop);
    // The input client points at the feed's bound port and the output client at port "1"; both
    // show up again in the expected settings lines.
    Values values = LoopbackValues(feed.Port(), "1");
    values["Input Server IP"] = Str("127.0.0.1");
    values["Input Server Port"] = Str("0");
    values["Output Server IP"] = Str("127.0.0.1");
    values["Output Server Port"] = Str("0");
    // A Dword of 1 is why the settings report ends with "switch ckRequestRefresh on".
    values["Input RefreshRequest"] = Dword(1);
    WriteRegistry(values);
    Start();
    // Waiting for the feed connection first makes "status InputClient working" in the status
    // report deterministic.
    ASSERT_TRUE(PumpUntil([&] { return feed.Connected() == 1; }));
    qel::test::Client console(Loop, Module->CommandSocket.BoundPort());
    // The first line on the command socket shows the console is being served before any report is
    // read.
    ASSERT_TRUE(PumpUntil([&] { return !console.Lines.empty(); }));

    EXPECT_EQ(Parse(Module->StatusReport()),
              Lines({"status CommandSocket other", "status InputClient working", "status InputServer working",
                     "status OutputClient other", "status OutputServer working"}));
    // The settings report gives the configured ports (0: any free one).
    EXPECT_EQ(Parse(Module->SettingsReport()),
              Lines({"code <Set email>", "status CommandSocket other", "status CommandSocket other",
                     "setting InputClient <127.0.0.1> <" + feed.Port() + ">", "setting InputServer <127.0.0.1> <0>",
                     "setting OutputClient <127.0.0.1> <1>", "setting OutputServer <127.0.0.1> <0>",
                     "switch labActivityLog on", "switch labInputLog on", "switch ckRequestRefresh on"}));
    EXPECT_EQ(Parse(Module->ConnectionsReport()),
              Lines({"status InputClient working", "status CommandSocket other", "status OutputClient other"}));

    // The scan finds the configured source; no local network is swept.
    console.Socket.SendLine("$SERVERS");
    ASSERT_TRUE(PumpUntil([&] { return Module->Scanning(); }));
    // The scan is given up to 20 s to end; waiting first for it to start keeps an idle module from
    // passing this wait at once.
    ASSERT_TRUE(PumpUntil([&] { return !Module->Scanning(); }, std::chrono::seconds(20)));
    // Index 0 with the feed's port: the feed line sent on connect is what makes the scan record
    // this source.
    EXPECT_EQ(Parse(Module->ServersReport()), Lines({"server 0 <127.0.0.1> <" + feed.Port() + ">"}));
}

// Every command's answer, as the console reads it: a line the service sends
// for a command is recognised as the item, switch or code it names.
TEST_F(ServiceContractTest, EveryCommandAnswerIsRecognised)
{
    FeedSource feed(Loop);
    Values values = LoopbackValues(feed.Port(), "1");
    values["Input RefreshRequest"] = qel::test::Dword(1);
    WriteRegistry(values);
    Start();
    qel::test::Client console(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return !console.Lines.empty(); }));
    // Greeting lines are cleared so that the size check in the loop counts only answers to
    // commands.
    console.Lines.clear();

    // The order is part of the test: $CODE reads the default before $SET CODE changes it, and the
    // two $TOGGLEREFRESH lines go from on (set by the Dword) to off and back to on.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$RELOAD", "reloaded"},
        {"$CODE", "code <Set email>"},
        {"$SET CODE someone@example.com", "code <someone@example.com>"},
        {"$SET INPUT 127.0.0.1 " + feed.Port(), "setting InputClient <127.0.0.1> <" + feed.Port() + ">"},
        {"$SET INPUTSERVER 127.0.0.1 -1", "setting InputServer <127.0.0.1> <-1>"},
        {"$SET OUTPUTSERVER 127.0.0.1 -1", "setting OutputServer <127.0.0.1> <-1>"},
        {"$SET OUTPUT 127.0.0.1 1", "setting OutputClient <127.0.0.1> <1>"},
        {"$DISABLE INPUTSERVER", "status InputServer disabled"},
        {"$DISABLE OUTPUTSERVER", "status OutputServer disabled"},
        {"$DISABLE INPUT", "status InputClient other"},
        {"$DISABLE OUTPUT", "status OutputClient other"},
        {"$RECONNECT OUTPUT", "status OutputClient other"},
        {"$RECONNECT INPUT", "other"},
        {"$TOGGLEREFRESH", "switch ckRequestRefresh off"},
        {"$TOGGLEREFRESH", "switch ckRequestRefresh on"},
        {"$SET INPUT 127.0.0.1 port", "other"},
        {"$NO SUCH COMMAND", "other"},
    };
    for (const auto& [command, seen] : cases) {
        const std::size_t before = console.Lines.size();
        console.Socket.SendLine(command);
        // Each command must add at least one line; ASSERT stops at the first silent command and
        // names it.
        ASSERT_TRUE(PumpUntil([&] { return console.Lines.size() > before; })) << command;
        // Only the newest line received when the wait ended is checked.
        EXPECT_EQ(Describe(ParseReport(console.Lines.back())), seen) << command << " -> " << console.Lines.back();
    }
}

}  // namespace
}  // namespace qel::console::test
