// Starting and stopping the service: the command line, and which clicks run
// it. The service command is a script that records its arguments.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "console/ServiceControl.h"
#include "tests/console/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// One expected command line for ServiceCommand, given an action, whether the caller runs as root,
// and an override text.
struct CommandCase {
    const char* action;
    bool isRoot;
    // Blank or empty means no override; otherwise the cases expect it trimmed and split on blanks,
    // replacing both pkexec and systemctl whether or not the caller is root.
    const char* override;
    QStringList command;
};

void PrintTo(const CommandCase& c, std::ostream* out)
{
    *out << c.action << (c.isRoot ? " as root" : "") << " \"" << c.override << "\"";
}

class ServiceCommandTest : public ::testing::TestWithParam<CommandCase> {};

// Per the cases, root drops the pkexec prefix; " /opt/ctl  --user " gives "/opt/ctl", "--user" and
// then the action and the unit name.
TEST_P(ServiceCommandTest, BuildsCommandLine)
{
    const CommandCase& c = GetParam();
    EXPECT_EQ(ServiceCommand(c.action, c.isRoot, c.override), c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ServiceCommandTest,
    ::testing::Values(CommandCase{"stop", false, "", {"pkexec", "systemctl", "stop", "QelCorvane"}},
                      CommandCase{"start", false, "", {"pkexec", "systemctl", "start", "QelCorvane"}},
                      CommandCase{"start", true, "", {"systemctl", "start", "QelCorvane"}},
                      CommandCase{"stop", false, "  ", {"pkexec", "systemctl", "stop", "QelCorvane"}},
                      CommandCase{"stop", true, " /opt/ctl  --user ", {"/opt/ctl", "--user", "stop", "QelCorvane"}}));

// The clicks, each on a fresh window, and what the service command received
// ("" when nothing ran).
struct ClickCase {
    // Shown by PrintTo as the case's name in test listings.
    const char* name;
    // Lamp colour and caption are forced before the click, so each case is judged on that state
    // rather than on what the connection attempt left.
    QColor lamp;
    const char* caption;
    std::function<void(TfrmQelCommandConsole&)> click;
    // The argument line the script recorded, e.g. "start QelCorvane"; "" means the click must run
    // nothing.
    QString ran;
};

// Names the case in test listings.
void PrintTo(const ClickCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServiceClickTest : public ConsoleTest, public ::testing::WithParamInterface<ClickCase> {
protected:
    // The script appends its arguments, as one line, to "calls" in its own directory, so each run
    // of the service command leaves exactly one line there.
    void SetUp() override
    {
        ASSERT_TRUE(scriptDir.isValid());
        QFile script(scriptDir.filePath("service-control"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
        script.close();
        // Owner execute is needed because the script is run directly through its shebang line.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("QEL_SERVICE_CONTROL", script.fileName().toLocal8Bit());
        // Nothing listens: the window stays unconnected, as when the service
        // is stopped.
        MakeForm("127.0.0.1", QString::number(FreePort()));
        // Waits until the connection to the unused port has failed, so the window is in its
        // stopped state before the test clicks.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    }
    // Unset so the override does not reach tests that run later in the same process.
    void TearDown() override { qunsetenv("QEL_SERVICE_CONTROL"); }

    // The recorded calls, once there are count of them.
    QStringList Calls(int count)
    {
        QFile calls(scriptDir.filePath("calls"));
        QStringList lines;
        // Re-reads the whole file on each poll, because the command runs detached and its line may
        // arrive after the click returns.
        const bool complete = QTest::qWaitFor(
            [&] {
                if (!calls.open(QIODevice::ReadOnly))
                    return false;
                lines = QString::fromLocal8Bit(calls.readAll()).split('\n', Qt::SkipEmptyParts);
                calls.close();
                return lines.size() >= count;
            },
            kWaitMs);
        // On timeout the marker is appended to whatever lines were read, so the comparison fails
        // and shows what did arrive.
        return complete ? lines : lines << "(too few calls)";
    }

    QTemporaryDir scriptDir;
};

TEST_P(ServiceClickTest, RunsServiceCommandDetached)
{
    const ClickCase& c = GetParam();
    ShowConfiguration(false);
    form->led_service->SetBrushColor(c.lamp);
    form->btnRestartService->setText(c.caption);

    c.click(*form);

    // The list must hold exactly "start QelCorvane", so any line recorded from the first click
    // makes the comparison fail.
    if (c.ran.isEmpty()) {
        // A click known to run the command follows; it must be the only call.
        form->btnRestartService->setText("Start");
        form->RestartService();
        EXPECT_EQ(Calls(1), QStringList({"start QelCorvane"}));
    } else {
        EXPECT_EQ(Calls(1), QStringList({c.ran}));
    }
}

// Only a press is sent, since a lamp reacts to the button going down.
void PressLamp(TfrmQelCommandConsole& form, Qt::MouseButton button, Qt::KeyboardModifiers modifiers)
{
    QTest::mousePress(form.led_service, button, modifiers);
}

// A red lamp starts the service with any button; a lit lamp needs Ctrl and then stops it; the
// button follows its caption.
INSTANTIATE_TEST_SUITE_P(
    Clicks, ServiceClickTest,
    ::testing::Values(
        ClickCase{"RedLampStarts", clRed, "Start",
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, {}); }, "start QelCorvane"},
        ClickCase{"RedLampAnyButtonStarts", clRed, "Restart",
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::RightButton, {}); }, "start QelCorvane"},
        ClickCase{"GreenLampPlainDoesNothing", clLime, "Stop",
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, {}); }, ""},
        ClickCase{"WhiteLampPlainDoesNothing", clWhite, "Restart",
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, {}); }, ""},
        ClickCase{"GreenLampWithCtrlStops", clLime, "Stop",
                  [](TfrmQelCommandConsole& f) { PressLamp(f, Qt::LeftButton, Qt::ControlModifier); },
                  "stop QelCorvane"},
        ClickCase{"ButtonStopStops", clLime, "Stop",
                  [](TfrmQelCommandConsole& f) { QTest::mouseClick(f.btnRestartService, Qt::LeftButton); },
                  "stop QelCorvane"},
        ClickCase{"ButtonRestartStarts", clRed, "Restart",
                  [](TfrmQelCommandConsole& f) { QTest::mouseClick(f.btnRestartService, Qt::LeftButton); },
                  "start QelCorvane"}),
    CaseName<ClickCase>);

}  // namespace
}  // namespace qel::console::test
