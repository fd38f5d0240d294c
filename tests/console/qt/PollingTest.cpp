// The command connection and the one-second poll. Ticks are the fixture's
// direct calls of the model's Tick.

#include <QTest>

#include "tests/console/qt/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// Enabled reads the controls in this order, so a fully enabled window compares equal to this list
// itself.
const QStringList kConnectionControls = {
    "btnSetInput",     "btnSetInputServer",     "btnSetOutput",     "btnSetOutputServer",
    "btnDisableInput", "btnDisableInputServer", "btnDisableOutput", "btnDisableOutputServer",
    "cbxInputAddr",    "cbxInputPort",          "edtInputServerIP", "edtInputServerPort",
    "edtOutputAddr",   "edtOutputPort",         "edtOutputServerAddr", "edtOutputServerPort"};

// The connection controls that read as enabled, in the order of kConnectionControls.
QStringList Enabled(const TfrmQelCommandConsole& form)
{
    QStringList enabled;
    for (const QString& name : kConnectionControls)
        if (Read(form, name + ":enabled") == "yes")
            enabled << name;
    return enabled;
}

class PollingTest : public ConsoleTest {
protected:
    void WaitClosed()
    {
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    }
};

TEST_F(PollingTest, ConnectingEnablesControlsAndAsksForSettingsThenStatus)
{
    // Before the connection stands, the service button reads "Restart"; once connected, it reads
    // "Stop".
    EXPECT_EQ(Read(*form, "btnRestartService"), "Restart");

    WaitConnected();

    EXPECT_EQ(Enabled(*form), kConnectionControls);
    EXPECT_EQ(Read(*form, "btnRestartService"), "Stop");
}

TEST_F(PollingTest, WithoutServiceFirstTickShowsStoppedAndRetriesTheSameAddress)
{
    const quint16 port = FreePort();
    // A second window replaces SetUp's, aimed at a port with no listener so the first attempt is
    // refused.
    MakeForm("127.0.0.1", QString::number(port));
    form->show();
    WaitClosed();
    EXPECT_EQ(Read(*form, "btnRestartService"), "Start");
    EXPECT_EQ(Enabled(*form), QStringList());
    // The lamp stays white until a tick, because the window shows the failure only at its next
    // poll.
    EXPECT_EQ(Read(*form, "led_service"), "#ffffff");

    Tick();

    EXPECT_EQ(Read(*form, "led_service"), "#ff0000");
    for (const char* lamp : {"led_Input", "led_output", "led_inputserver", "led_outputserver"})
        EXPECT_EQ(Read(*form, QString(lamp) + ":visible"), "hidden") << lamp;
    EXPECT_EQ(Read(*form, "labMessage"), "Service stopped. Click Circle to Start Service.");
    EXPECT_EQ(Read(*form, "labMessage:visible"), "shown");
    EXPECT_EQ(Find<TLabel>(*form, "labMessage")->pos(), QPoint(30, 23));
    // Writes a picture of the stopped window into the working directory.
    form->grab().save("console-stopped.png");

    // The service comes up; the next tick that finds the socket closed
    // connects again.
    WaitClosed();
    // The late service listens on the same port the window keeps trying.
    FakeService late(port);
    Tick();
    ASSERT_TRUE(late.WaitForClient());
    EXPECT_EQ(late.TakeLines(2), QStringList({"$SETTINGS", "$STATUS"}));
    EXPECT_TRUE(QTest::qWaitFor([this] { return Read(*form, "btnRestartService") == "Stop"; }, kWaitMs));
}

struct FailureCase {
    const char* name;
    const char* host;
    bool giveUp;  // the attempt is given up as its timer would
    QString message;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectionFailureTest : public PollingTest, public ::testing::WithParamInterface<FailureCase> {};

// Each failure reads as what it is, until a connection stands again.
TEST_P(ConnectionFailureTest, FailureIsToldInWords)
{
    const FailureCase& c = GetParam();
    MakeForm(c.host, QString::number(FreePort()));
    // Calls the timer's handler at once instead of waiting out its timeout.
    if (c.giveUp)
        form->CommandClient->ConnectTimedOut();
    WaitClosed();

    Tick();

    EXPECT_EQ(Read(*form, "labMessage"), c.message);
    EXPECT_EQ(Read(*form, "labMessage:visible"), "shown");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConnectionFailureTest,
    ::testing::Values(
        FailureCase{"Refused", "127.0.0.1", false, "Service stopped. Click Circle to Start Service."},
        // Not a host name at all: refused before any name server is asked.
        FailureCase{"HostNotFound", "no such host", false,
                    "Service not reachable (host not found). Click Circle to Start Service."},
        FailureCase{"TimedOut", "localhost", true,
                    "Service not reachable (timed out). Click Circle to Start Service."}),
    CaseName<FailureCase>);

TEST_F(PollingTest, ConnectedTickShowsLampsAsksOnceForCodeAndPolls)
{
    WaitConnected();
    Tick();

    // This is the state after the first connected tick. The service lamp is green and the client
    // lamps are shown. A server lamp stays hidden until a report shows it, and the access code
    // waits for its answer.
    EXPECT_EQ(Read(*form, "led_service"), "#00ff00");
    EXPECT_EQ(Read(*form, "led_Input:visible"), "shown");
    EXPECT_EQ(Read(*form, "led_output:visible"), "shown");
    EXPECT_EQ(Read(*form, "led_inputserver:visible"), "hidden");
    EXPECT_EQ(Read(*form, "labMessage:visible"), "hidden");
    EXPECT_EQ(Read(*form, "labAccessCode"), "waiting...");
    // The first tick asks for the code before the status, and the second asks only for the status,
    // so the code is asked for once.
    EXPECT_EQ(SentLines(), QStringList({"$CODE", "$STATUS"}));

    Tick();
    EXPECT_EQ(SentLines(), QStringList({"$STATUS"}));
}

TEST_F(PollingTest, ServiceDroppingTheConnectionDisablesControlsAtOnce)
{
    WaitConnected();

    service.DropClient();
    WaitClosed();

    // The controls go disabled as soon as the socket closes, before any tick. The lamp and the
    // message change only at the tick.
    EXPECT_EQ(Enabled(*form), QStringList());
    EXPECT_EQ(Read(*form, "btnRestartService"), "Start");
    Tick();
    EXPECT_EQ(Read(*form, "led_service"), "#ff0000");
    EXPECT_EQ(Read(*form, "labMessage:visible"), "shown");
}

// Lime turns green at a tick and red at the next; the service's report in
// between turns it lime again.
TEST_F(PollingTest, InputLampFollowsReportsAndTicks)
{
    WaitConnected();
    const QByteArray receiving = "[InputClient Receiving from 10.0.0.5:50000]";

    // A receiving report sets the lamp lime ("#00ff00"). A tick turns lime to green ("#008000"),
    // and a tick that finds green turns it red, which later ticks leave as it is.
    Deliver({receiving});
    EXPECT_EQ(Read(*form, "led_Input"), "#00ff00");
    Tick();
    EXPECT_EQ(Read(*form, "led_Input"), "#008000");
    // A report between ticks brings green back to lime, so the next tick gives green again, not
    // red.
    Deliver({receiving});
    EXPECT_EQ(Read(*form, "led_Input"), "#00ff00");
    Tick();
    EXPECT_EQ(Read(*form, "led_Input"), "#008000");
    Tick();
    EXPECT_EQ(Read(*form, "led_Input"), "#ff0000");
    Tick();
    EXPECT_EQ(Read(*form, "led_Input"), "#ff0000");
}

// A server's lamp comes in with its first listening report and then follows
// the tick rule like the others.
TEST_F(PollingTest, ServerLampShownByReportThenTicked)
{
    WaitConnected();
    // The listening report both shows the hidden lamp and sets it lime.
    Deliver({"[OutputServer Listening - 0.0.0.0:45001 - 0 connections.]"});
    EXPECT_EQ(Read(*form, "led_outputserver:visible"), "shown");
    EXPECT_EQ(Read(*form, "led_outputserver"), "#00ff00");

    Tick();

    EXPECT_EQ(Read(*form, "led_outputserver"), "#008000");
    EXPECT_EQ(SentLines(), QStringList({"$CODE", "$STATUS"}));
}

TEST_F(PollingTest, ReloadAsksForReloadThenSettings)
{
    WaitConnected();
    ShowConfiguration(false);

    QTest::mouseClick(Find<QPushButton>(*form, "btnReload"), Qt::LeftButton);

    EXPECT_EQ(SentLines(), QStringList({"$RELOAD", "$SETTINGS"}));
}

// The poll runs by itself, every interval.
TEST_F(PollingTest, PollsByItself)
{
    // With its own service and a 100 ms poll, the window's timer, not Tick, drives the polls.
    FakeService own;
    settings.pollInterval = std::chrono::milliseconds(100);
    MakeForm("127.0.0.1", QString::number(own.Port()));
    ASSERT_TRUE(own.WaitForClient());

    // Two opening lines come first, then the first poll's "$CODE" and "$STATUS", then a second
    // poll's "$STATUS".
    EXPECT_EQ(own.TakeLines(5), QStringList({"$SETTINGS", "$STATUS", "$CODE", "$STATUS", "$STATUS"}));
    EXPECT_EQ(Read(*form, "led_service"), "#00ff00");
}

}  // namespace
}  // namespace qel::console::test
