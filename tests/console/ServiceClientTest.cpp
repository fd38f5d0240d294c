// ServiceClient without any widget: each kind of report line becomes its
// signal, in the order of recognition; a failed connection is told in words.
// The contract test feeds the real service's reports through it.

#include <QTest>

#include "console/ServiceClient.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/service/CorvaneFixture.h"

namespace qel::console::test {
namespace {

// Spells an Item out for the recorded text; "?" only for a value outside the listed enumerators.
const char* Name(Item item)
{
    switch (item) {
    case Item::CommandSocket: return "CommandSocket";
    case Item::InputClient: return "InputClient";
    case Item::InputServer: return "InputServer";
    case Item::OutputClient: return "OutputClient";
    case Item::OutputServer: return "OutputServer";
    }
    return "?";
}

const char* Name(ItemState state)
{
    switch (state) {
    case ItemState::Working: return "Working";
    case ItemState::Disabled: return "Disabled";
    case ItemState::Other: return "Other";
    }
    return "?";
}

// Writes every signal of a ServiceClient down as one text.
class Recorder {
public:
    // Connects every signal of the client and records each as one string of its name and the
    // arguments the tests compare; the last QString argument of several signals is not recorded.
    explicit Recorder(ServiceClient& client)
    {
        QObject::connect(&client, &ServiceClient::SettingsReloaded, [this] { seen << "SettingsReloaded"; });
        QObject::connect(&client, &ServiceClient::AccessCode,
                         [this](const QString& code, const QString&) { seen << "AccessCode " + code; });
        QObject::connect(&client, &ServiceClient::Setting,
                         [this](Item item, const QString& address, const QString& port, const QString&) {
                             seen << QString("Setting %1 %2 %3").arg(Name(item), address, port);
                         });
        QObject::connect(&client, &ServiceClient::Status, [this](Item item, ItemState state, const QString&) {
            seen << QString("Status %1 %2").arg(Name(item), Name(state));
        });
        QObject::connect(&client, &ServiceClient::Connection,
                         [this](Item server, int index, const QString& peer, const QString&) {
                             seen << QString("Connection %1 %2 %3").arg(Name(server)).arg(index).arg(peer);
                         });
        QObject::connect(&client, &ServiceClient::LogSetting, [this](Log log, const QString& line) {
            // Only the last space-separated word of the line is kept, so "[ActivityLog Set to:
            // TRUE]" records "TRUE]".
            seen << QString("LogSetting %1 %2")
                           .arg(log == Log::ActivityLog ? "ActivityLog" : "InputLog", line.section(' ', -1));
        });
        QObject::connect(&client, &ServiceClient::RefreshSetting, [this](bool enabled, const QString&) {
            seen << QString("RefreshSetting %1").arg(enabled ? "on" : "off");
        });
        QObject::connect(&client, &ServiceClient::ServerFound,
                         [this](int index, const QString& address, const QString& port, const QString&) {
                             seen << QString("ServerFound %1 %2 %3").arg(index).arg(address, port);
                         });
        QObject::connect(&client, &ServiceClient::Other, [this](const QString& line) { seen << "Other " + line; });
        QObject::connect(&client, &ServiceClient::Error, [this](const QString& text) { seen << "Error " + text; });
    }

    // Recorded signals in arrival order.
    QStringList seen;
};

struct LineCase {
    const char* line;
    QString signal;  // "" when the line is dropped
};

// Lets googletest print a failing case as its line.
void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.line;
}

class ServiceClientLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ServiceClientLineTest, LineBecomesItsSignal)
{
    ServiceClient client(nullptr);
    Recorder recorder(client);

    // HandleLine is called directly, with no socket, so each case tests the parsing alone.
    client.HandleLine(GetParam().line);

    // An empty expected signal means the line must raise nothing; otherwise exactly that one
    // signal must appear.
    EXPECT_EQ(recorder.seen, GetParam().signal.isEmpty() ? QStringList() : QStringList({GetParam().signal}));
}

// Examples of the mapping: a non-numeric index as in "OutputServer[x]" becomes -1; "[InputClient
// Set to:" with nothing after it still gives a Setting with empty address and port; "SOURCE:ops]"
// raises nothing, while an unknown bracketed line becomes Other.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServiceClientLineTest,
    ::testing::Values(
        LineCase{"[Service Settings Reloaded]", "SettingsReloaded"},
        LineCase{"[SOURCE: a]b] ", "AccessCode ab]"},
        LineCase{"[InputClient Set to:10.0.0.5:50000]", "Setting InputClient 10.0.0.5 50000"},
        LineCase{"[InputClient Set to:", "Setting InputClient  "},
        LineCase{"[InputClient Receiving from 10.0.0.5:50000]", "Status InputClient Working"},
        LineCase{"[InputClient Receiving from - 10.0.0.5:50000]", "Status InputClient Working"},
        LineCase{"[InputClient Closed and Disabled.]", "Status InputClient Disabled"},
        LineCase{"[InputClient Disabled.]", "Status InputClient Other"},
        LineCase{"[InputServer Set to:0.0.0.0:50001 - 0 connections.]", "Setting InputServer 0.0.0.0 50001"},
        LineCase{"[InputServer Set to:0.0.0.0:50001]", "Setting InputServer 0.0.0.0 50001"},
        LineCase{"[InputServer Listening - 1 connections.]", "Status InputServer Working"},
        LineCase{"[InputServer Closed.]", "Status InputServer Disabled"},
        LineCase{"[InputServer[0] - 10.0.0.9:3301]", "Connection InputServer 0 10.0.0.9:3301"},
        LineCase{"[OutputClient Set to:live.example:51000]", "Setting OutputClient live.example 51000"},
        LineCase{"[OutputClient Sending to live.example:51000]", "Status OutputClient Working"},
        LineCase{"[OutputServer Set to:0.0.0.0:45001 - 2 connections.]", "Setting OutputServer 0.0.0.0 45001"},
        LineCase{"[OutputServer Disabled.]", "Status OutputServer Disabled"},
        LineCase{"[OutputServer[1] - 10.0.0.9:3301]", "Connection OutputServer 1 10.0.0.9:3301"},
        LineCase{"[OutputServer[x] - 10.0.0.9:3301]", "Connection OutputServer -1 10.0.0.9:3301"},
        LineCase{"[CommandSocket Listening - 1 connections.]", "Status CommandSocket Other"},
        LineCase{"[CommandSocket[0] - 127.0.0.1:3301]", "Connection CommandSocket 0 127.0.0.1:3301"},
        LineCase{"[CommandSocket Opened.]", "Other [CommandSocket Opened.]"},
        LineCase{"[ActivityLog Set to: TRUE]", "LogSetting ActivityLog TRUE]"},
        LineCase{"[InputLog Set to: FALSE]", "LogSetting InputLog FALSE]"},
        LineCase{"[Server[2] - 10.0.0.7:50000]", "ServerFound 2 10.0.0.7 50000"},
        LineCase{"[Server[x] - 10.0.0.7:50000]", "ServerFound -1 10.0.0.7 50000"},
        LineCase{"[RefreshRequest Enabled.", "RefreshSetting on"},
        LineCase{"[RefreshRequest Disabled.", "RefreshSetting off"},
        LineCase{"[UNKNOWN Command: $FOO]", "Other [UNKNOWN Command: $FOO]"},
        LineCase{"SOURCE:ops]", ""}));

// The port from FreePort is expected to have no listener, so the attempt is refused and must
// surface as one Error signal in words, with the client left disconnected.
TEST(ServiceClientTest, RefusedConnectionIsToldInWords)
{
    ServiceClient client(nullptr);
    Recorder recorder(client);
    // The client's socket is pointed at loopback and that port before Connect starts the attempt.
    client.Socket()->SetAddr("127.0.0.1");
    client.Socket()->SetPort(QString::number(FreePort()));

    client.Socket()->Connect();

    // qWaitFor keeps the event loop running until a signal arrives or kWaitMs passes, since the
    // refusal arrives through the loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !recorder.seen.isEmpty(); }, kWaitMs));
    EXPECT_EQ(recorder.seen, QStringList({"Error connection refused"}));
    EXPECT_FALSE(client.Connected());
}

// A feed source that sends one feed line to every client as it connects, so
// that the service's scan counts it as found.
struct FeedSource {
    // Port "0" lets the system choose a free port, which Port() reads back through BoundPort().
    explicit FeedSource(net::EventLoop& loop) : Server(loop, "FeedSource")
    {
        Server.SetAddr("127.0.0.1");
        Server.SetPort("0");
        Server.OnClientConnect = [](net::TWSocketServer&, net::TWSocketClient& client, int) {
            // This line holds a "$" and the upper-case second letter "F", so IsFeedLine accepts it
            // and the scan can record this source.
            client.Send("$F,1,contract\r\n");
        };
        Server.Listen();
    }
    std::string Port() const { return Server.BoundPort(); }
    // Counts only clients in the wsConnected state, so clients that have dropped are not counted.
    int Connected() const
    {
        int n = 0;
        for (int i = 0; i < Server.ClientCount(); ++i)
            n += Server.Client(i).State() == net::wsConnected ? 1 : 0;
        return n;
    }
    net::TWSocketServer Server;
};

// The real service's four reports, each line through ServiceClient.
class ServiceContractTest : public qel::test::CorvaneFixture {
protected:
    // A fresh client and recorder per report keep one report's signals apart from another's.
    QStringList Feed(const std::vector<std::string>& report)
    {
        ServiceClient client(nullptr);
        Recorder recorder(client);
        for (const std::string& line : report)
            client.HandleLine(QString::fromStdString(line));
        return recorder.seen;
    }
};

TEST_F(ServiceContractTest, EveryReportLineReachesItsSignal)
{
    using qel::test::Dword;
    using qel::test::Str;
    // The feed source must listen before Start, since its port goes into the settings and the
    // input client connects to it.
    FeedSource feed(Loop);
    Values values = LoopbackValues(feed.Port(), "1");
    values["Input Server IP"] = Str("127.0.0.1");
    // Port 0 for both servers lets them bind any free port; the settings report still shows the
    // configured 0.
    values["Input Server Port"] = Str("0");
    values["Output Server IP"] = Str("127.0.0.1");
    values["Output Server Port"] = Str("0");
    values["Input RefreshRequest"] = Dword(1);
    WriteRegistry(values);
    Start();
    // Waits until the service's input client has connected to the feed, so the status report shows
    // InputClient Working.
    ASSERT_TRUE(PumpUntil([&] { return feed.Connected() == 1; }));
    qel::test::Client console(Loop, Module->CommandSocket.BoundPort());
    // The first line from the command socket shows the console was accepted, so it appears as
    // CommandSocket 0 in the connections report.
    ASSERT_TRUE(PumpUntil([&] { return !console.Lines.empty(); }));

    // One Status line per item, in the order CommandSocket, InputClient, InputServer,
    // OutputClient, OutputServer.
    EXPECT_EQ(Feed(Module->StatusReport()),
              QStringList({"Status CommandSocket Other", "Status InputClient Working", "Status InputServer Working",
                           "Status OutputClient Other", "Status OutputServer Working"}));
    // The settings report gives the configured ports (0: any free one).
    EXPECT_EQ(Feed(Module->SettingsReport()),
              QStringList({"AccessCode Set email", "Status CommandSocket Other", "Status CommandSocket Other",
                           "Setting InputClient 127.0.0.1 " + QString::fromStdString(feed.Port()),
                           "Setting InputServer 127.0.0.1 0", "Setting OutputClient 127.0.0.1 1",
                           "Setting OutputServer 127.0.0.1 0", "LogSetting ActivityLog TRUE]",
                           "LogSetting InputLog TRUE]", "RefreshSetting on"}));
    // The console's local port is what the service sees as the peer of command client 0.
    const QString consolePort = QString::fromStdString(Module->CommandSocket.Client(0).GetPeerPort());
    EXPECT_EQ(Feed(Module->ConnectionsReport()),
              QStringList({"Status InputClient Working", "Connection CommandSocket 0 127.0.0.1:" + consolePort,
                           "Status OutputClient Other"}));

    // The scan finds the configured source; no local network is swept.
    console.Socket.SendLine("$SERVERS");
    // After "$SERVERS" the test waits for Scanning() to turn true and then false, up to 20
    // seconds, so the report is not read before the scan has begun.
    ASSERT_TRUE(PumpUntil([&] { return Module->Scanning(); }));
    ASSERT_TRUE(PumpUntil([&] { return !Module->Scanning(); }, std::chrono::seconds(20)));
    // Exactly one server is found, at index 0: the feed source.
    EXPECT_EQ(Feed(Module->ServersReport()),
              QStringList({"ServerFound 0 127.0.0.1 " + QString::fromStdString(feed.Port())}));
}

}  // namespace
}  // namespace qel::console::test
