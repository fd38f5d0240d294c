// Starting and stopping the service: the command line, which clicks run it,
// and how its end is told. The service command is a script that records its
// parent's process id, its arguments and the exit code it ends with.

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "console/qt/ServiceControl.h"
#include "tests/console/qt/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// One command-line case: the action, the override text (blank or empty means none), and the exact
// argument list expected.
struct CommandCase {
    const char* action;
    const char* override;
    QStringList command;
};

// These cases have no name field, so the action and the quoted override identify each one.
void PrintTo(const CommandCase& c, std::ostream* out)
{
    *out << c.action << " \"" << c.override << "\"";
}

// This test needs no window, only the command builder.
class ServiceCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ServiceCommandTest, BuildsCommandLine)
{
    const CommandCase& c = GetParam();
    // The override is split on whitespace into program and arguments, then the action and the
    // service name are appended. For example, " /opt/ctl  --user " with stop gives /opt/ctl,
    // --user, stop and the service name. With a blank override, systemctl is the program.
    EXPECT_EQ(ServiceCommand(c.action, c.override), c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ServiceCommandTest,
    ::testing::Values(CommandCase{"stop", "", {"systemctl", "stop", "QelCorvane"}},
                      CommandCase{"start", "  ", {"systemctl", "start", "QelCorvane"}},
                      CommandCase{"start", "pkexec systemctl", {"pkexec", "systemctl", "start", "QelCorvane"}},
                      CommandCase{"stop", " /opt/ctl  --user ", {"/opt/ctl", "--user", "stop", "QelCorvane"}}));

// A window that is not connected, as when the service is stopped, whose
// service command is the recording script.
class ServiceControlTest : public ConsoleTest {
protected:
    // The window used here has no service behind it, and its service command is a script in a
    // temporary directory.
    void SetUp() override
    {
        ASSERT_TRUE(scriptDir.isValid());
        QFile script(scriptDir.filePath("service-control"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script reads exit-code and delay from its own directory, defaulting each to 0, and
        // sleeps for delay. It then appends "parent-pid arguments code" to calls and exits with
        // that code.
        script.write("#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "code=$(cat \"$dir/exit-code\" 2>/dev/null || echo 0)\n"
                     "sleep \"$(cat \"$dir/delay\" 2>/dev/null || echo 0)\"\n"
                     "echo \"$PPID $* $code\" >> \"$dir/calls\"\n"
                     "exit \"$code\"\n");
        script.close();
        // The script is owner-only and executable, so it can run as the command.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set before the window is made, pointing the console's service command at the script.
        qputenv("QEL_SERVICE_CONTROL", script.fileName().toLocal8Bit());
        // A free port with nothing listening, so the attempt fails and the window ends up
        // disconnected.
        MakeForm("127.0.0.1", QString::number(FreePort()));
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    }
    // Removing the variable keeps later tests on the default command.
    void TearDown() override { qunsetenv("QEL_SERVICE_CONTROL"); }

    // Writes a control file for the script. The QFile closes at scope end, so the content is on
    // disk before the script reads it.
    void WriteFile(const char* name, const QByteArray& content)
    {
        QFile file(scriptDir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Waits until the service command has ended; its recorded calls, each
    // "parent-pid arguments exit-code".
    QStringList Calls()
    {
        // The calls file is read only after the command has ended, since the script appends to it
        // just before it exits.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !form->serviceControl->Running(); }, kWaitMs));
        QFile calls(scriptDir.filePath("calls"));
        // No calls file means the script never ran to its end; this is the empty result the no-run
        // click cases expect.
        if (!calls.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(calls.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Builds the expected line. Its first field is the test process's own id, so a match shows the
    // script ran as the console's direct child. For example, Call("stop QelCorvane", 5) gives
    // "<pid> stop QelCorvane 5".
    static QString Call(const QString& arguments, int code = 0)
    {
        return QString("%1 %2 %3").arg(QCoreApplication::applicationPid()).arg(arguments).arg(code);
    }

    // The script, its control files and calls go away with this directory after each test.
    QTemporaryDir scriptDir;
};

// The command runs as the console's child while the window works on; its
// progress shows beside the lamp, and success leaves the word to the poll.
TEST_F(ServiceControlTest, RunsAsWatchedChildWhileWindowWorksOn)
{
    // A half-second sleep keeps the command running through the second press and the timer check.
    WriteFile("delay", "0.5");
    // The poll settles the lamp to red, the stopped state, in which a plain press starts the
    // service.
    Tick();
    ASSERT_EQ(Read(*form, "led_service"), "#ff0000");

    QTest::mousePress(Find<TShape>(*form, "led_service"), Qt::LeftButton);

    EXPECT_TRUE(form->serviceControl->Running());
    EXPECT_EQ(Read(*form, "labMessage"), "Starting the service ...");
    // A second click while the first runs starts nothing.
    QTest::mousePress(Find<TShape>(*form, "led_service"), Qt::LeftButton);
    // A 50 ms timer firing while the command still runs shows the event loop was never blocked.
    bool ticked = false;
    QTimer::singleShot(50, form.get(), [&ticked] { ticked = true; });
    EXPECT_TRUE(QTest::qWaitFor([&ticked] { return ticked; }, kWaitMs));
    EXPECT_TRUE(form->serviceControl->Running());

    // Only one call was recorded, so the second press started nothing.
    EXPECT_EQ(Calls(), QStringList({Call("start QelCorvane")}));
    // After a successful start the message is the poll's stopped text, since the window is still
    // not connected.
    EXPECT_EQ(Read(*form, "labMessage"), "Service stopped. Click Circle to Start Service.");
}

// A failing exit code and the message it must produce.
struct FailureCase {
    const char* name;
    int exitCode;
    QString message;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServiceFailureTest : public ServiceControlTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ServiceFailureTest, FailureIsToldInWordsUntilTheNextRequest)
{
    const FailureCase& c = GetParam();
    // The script exits with this code.
    WriteFile("exit-code", QByteArray::number(c.exitCode));
    Tick();

    // On a stopped window the button starts the service.
    Act("btnRestartService", Gesture::Click);

    // The recorded code confirms that the script really ended with the code under test.
    EXPECT_EQ(Calls(), QStringList({Call("start QelCorvane", c.exitCode)}));
    EXPECT_EQ(Read(*form, "labMessage"), c.message);
    EXPECT_EQ(Read(*form, "labMessage:visible"), "shown");
    // The poll keeps the failure in view; the connection attempts that go on
    // meanwhile do not wipe it.
    Tick();
    QTest::qWait(50);
    Tick();
    EXPECT_EQ(Read(*form, "labMessage"), c.message);
}

// Exit codes 4 and 126 both read as not authorised, 5 names the missing service, and any other
// code is shown as a number.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceFailureTest,
    ::testing::Values(
        FailureCase{"Refused", 4, "Could not start the service: not authorised."},
        FailureCase{"PkexecDismissed", 126, "Could not start the service: not authorised."},
        FailureCase{"NoSuchService", 5, "Could not start the service: no such service (QelCorvane)."},
        FailureCase{"OtherExitCode", 3, "Could not start the service: exit code 3."}),
    CaseName<FailureCase>);

TEST_F(ServiceControlTest, MissingCommandSaysCommandNotFound)
{
    const QString missing = scriptDir.filePath("no-such-command");
    // Set after the window exists; the click must still use this path, so the command is taken at
    // click time.
    qputenv("QEL_SERVICE_CONTROL", missing.toLocal8Bit());

    Act("btnRestartService", Gesture::Click);

    EXPECT_TRUE(QTest::qWaitFor([this] { return !form->serviceControl->Running(); }, kWaitMs));
    // A command that cannot be run gets its own wording, which carries the full path.
    EXPECT_EQ(Read(*form, "labMessage"), "Could not start the service: command not found (" + missing + ").");
}

// The clicks, each on a fresh window in one of the service's states, and what
// the service command received ("" when nothing ran).
struct ClickCase {
    // Shown in test listings.
    const char* name;
    // The service state the window is brought to before the click.
    enum { Unknown, Stopped, Running } state;
    // The gesture under test, applied to the window.
    std::function<void(TfrmQelCommandConsole&)> click;
    // The script's expected arguments; empty means nothing may run.
    QString ran;
};

void PrintTo(const ClickCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each case gets its own script directory and window from ServiceControlTest.
class ServiceClickTest : public ServiceControlTest, public ::testing::WithParamInterface<ClickCase> {};

// Unknown: the first attempt has not settled (white lamp, "Restart");
// stopped: red lamp, "Start"; running: lime lamp, "Stop".
TEST_P(ServiceClickTest, RunsServiceCommand)
{
    const ClickCase& c = GetParam();
    // A live service, connected to only in the Running case.
    FakeService running;
    // With a host name on a free port and no poll, the first attempt stays unsettled: white lamp
    // and "Restart".
    if (c.state == ClickCase::Unknown)
        MakeForm("localhost", QString::number(FreePort()));
    if (c.state == ClickCase::Running) {
        MakeForm("127.0.0.1", QString::number(running.Port()));
        // Running means the window is connected and the button already reads "Stop".
        ASSERT_TRUE(QTest::qWaitFor([this] { return Read(*form, "btnRestartService") == "Stop"; }, kWaitMs));
    }
    // Stopped and Running are settled by a poll; Unknown must stay unpolled.
    if (c.state != ClickCase::Unknown)
        Tick();
    ShowConfiguration(false);

    c.click(*form);

    // When nothing may run, the command must not be running and the calls file must be absent.
    if (c.ran.isEmpty()) {
        EXPECT_FALSE(form->serviceControl->Running());
        EXPECT_EQ(Calls(), QStringList());
    } else {
        EXPECT_EQ(Calls(), QStringList({Call(c.ran)}));
    }
}

// Presses the service lamp with the given button and modifiers.
void PressLamp(TfrmQelCommandConsole& form, Qt::MouseButton button, Qt::KeyboardModifiers modifiers)
{
    QTest::mousePress(Find<TShape>(form, "led_service"), button, modifiers);
}

// A plain left press starts only from red. Ctrl with the left button starts from red or white and
// stops from lime. The right button, with or without Ctrl, runs nothing. The button acts on
// whatever its text names.
INSTANTIATE_TEST_SUITE_P(
    Clicks, ServiceClickTest,
    ::testing::Values(
        ClickCase{"RedLampStarts", ClickCase::Stopped,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, {}); }, "start QelCorvane"},
        ClickCase{"RedLampCtrlStarts", ClickCase::Stopped,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, Qt::ControlModifier); },
                  "start QelCorvane"},
        ClickCase{"RedLampRightButtonOnlyMenu", ClickCase::Stopped,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::RightButton, {}); }, ""},
        ClickCase{"GreenLampCtrlRightButtonOnlyMenu", ClickCase::Running,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::RightButton, Qt::ControlModifier); }, ""},
        ClickCase{"GreenLampPlainDoesNothing", ClickCase::Running,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, {}); }, ""},
        ClickCase{"WhiteLampPlainDoesNothing", ClickCase::Unknown,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, {}); }, ""},
        ClickCase{"WhiteLampCtrlStarts", ClickCase::Unknown,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, Qt::ControlModifier); },
                  "start QelCorvane"},
        ClickCase{"GreenLampWithCtrlStops", ClickCase::Running,
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, Qt::ControlModifier); },
                  "stop QelCorvane"},
        ClickCase{"ButtonStopStops", ClickCase::Running,
                  [](TfrmQelCommandConsole& f) {
                      QTest::mouseClick(Find<QPushButton>(f, "btnRestartService"), Qt::LeftButton);
                  },
                  "stop QelCorvane"},
        ClickCase{"ButtonStartStarts", ClickCase::Stopped,
                  [](TfrmQelCommandConsole& f) {
                      QTest::mouseClick(Find<QPushButton>(f, "btnRestartService"), Qt::LeftButton);
                  },
                  "start QelCorvane"},
        ClickCase{"ButtonRestartStarts", ClickCase::Unknown,
                  [](TfrmQelCommandConsole& f) {
                      QTest::mouseClick(Find<QPushButton>(f, "btnRestartService"), Qt::LeftButton);
                  },
                  "start QelCorvane"}),
    CaseName<ClickCase>);

}  // namespace
}  // namespace qel::console::test
