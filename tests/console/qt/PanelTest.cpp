// The configuration panel: the lines each operator action sends, and that
// nothing is sent without a connection.

#include <QTest>

#include "tests/console/qt/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// One operator action on the Configuration layout with Advanced checked. Its reports are delivered
// one by one, then the action runs, and the lines sent are compared with sent.
struct ActionCase {
    const char* name;
    // Report lines that set the scene, then the operator's action.
    QList<QByteArray> reports;
    std::function<void(TfrmQelCommandConsole&)> action;
    QStringList sent;
};

// Names the case in test listings.
void PrintTo(const ActionCase& c, std::ostream* out)
{
    *out << c.name;
}

// A left click at the control's centre, where QTest places it by default.
void Click(QWidget* control)
{
    QTest::mouseClick(control, Qt::LeftButton);
}

class PanelActionTest : public ConsoleTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(PanelActionTest, ActionSendsItsLines)
{
    const ActionCase& c = GetParam();
    WaitConnected();
    ShowConfiguration(true);
    // Each report is handled before the next is sent, so the window's state is settled when the
    // action runs.
    for (const QByteArray& line : c.reports)
        Deliver({line});

    c.action(*form);

    // WaitConnected already took the opening two lines, so only the action's lines are compared.
    EXPECT_EQ(SentLines(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, PanelActionTest,
    ::testing::Values(
        ActionCase{"SetInputTrimmed", {},
                   [](TfrmQelCommandConsole& f) {
                       Type(Find<TComboBox>(f, "cbxInputAddr"), "  10.0.0.5 ");
                       Type(Find<TComboBox>(f, "cbxInputPort"), "\t50000 ");
                       Click(Find<QPushButton>(f, "btnSetInput"));
                   },
                   {"$SET INPUT 10.0.0.5 50000", "$SETTINGS"}},
        ActionCase{"SetInputEmptyAddress", {},
                   [](TfrmQelCommandConsole& f) {
                       // With the address emptied, the line keeps both separators and shows two
                       // spaces. The untouched port box still gives 50000.
                       Type(Find<TComboBox>(f, "cbxInputAddr"), "");
                       Click(Find<QPushButton>(f, "btnSetInput"));
                   },
                   {"$SET INPUT  50000", "$SETTINGS"}},
        ActionCase{"SetInputServer", {},
                   [](TfrmQelCommandConsole& f) {
                       Type(Find<QLineEdit>(f, "edtInputServerIP"), " 0.0.0.0");
                       Type(Find<QLineEdit>(f, "edtInputServerPort"), "50001 ");
                       Click(Find<QPushButton>(f, "btnSetInputServer"));
                   },
                   {"$SET INPUTSERVER 0.0.0.0 50001", "$SETTINGS"}},
        ActionCase{"SetOutputServer", {},
                   [](TfrmQelCommandConsole& f) {
                       // Only the port is typed, and the address field's own text, "localhost"
                       // here, goes with it. Unlike the two other Set buttons, no "$SETTINGS"
                       // follows.
                       Type(Find<QLineEdit>(f, "edtOutputServerPort"), "45001");
                       Click(Find<QPushButton>(f, "btnSetOutputServer"));
                   },
                   {"$SET OUTPUTSERVER localhost 45001"}},
        ActionCase{"DisableInput", {}, [](TfrmQelCommandConsole& f) { Click(Find<QPushButton>(f, "btnDisableInput")); }, {"$DISABLE INPUT"}},
        ActionCase{"EnableInputSetsAgain", {"[InputClient Closed and Disabled.]"},
                   [](TfrmQelCommandConsole& f) { Click(Find<QPushButton>(f, "btnDisableInput")); },
                   {"$SET INPUT localhost 50000", "$SETTINGS"}},
        ActionCase{"DisableInputServer", {}, [](TfrmQelCommandConsole& f) { Click(Find<QPushButton>(f, "btnDisableInputServer")); },
                   {"$DISABLE INPUTSERVER"}},
        ActionCase{"EnableInputServerSetsAgain", {"[InputServer Set to:0.0.0.0:50001 - 0 connections.]",
                                                   "[InputServer Closed.]"},
                   [](TfrmQelCommandConsole& f) { Click(Find<QPushButton>(f, "btnDisableInputServer")); },
                   {"$SET INPUTSERVER 0.0.0.0 50001", "$SETTINGS"}},
        ActionCase{"DisableOutputServer", {}, [](TfrmQelCommandConsole& f) { Click(Find<QPushButton>(f, "btnDisableOutputServer")); },
                   {"$DISABLE OUTPUTSERVER"}},
        ActionCase{"EnableOutputServerSetsAgain", {"[OutputServer Set to:0.0.0.0:45001]", "[OutputServer Disabled.]"},
                   [](TfrmQelCommandConsole& f) { Click(Find<QPushButton>(f, "btnDisableOutputServer")); },
                   {"$SET OUTPUTSERVER 0.0.0.0 45001"}},
        ActionCase{"ActivityLogOffTurnsOn", {},
                   [](TfrmQelCommandConsole& f) {
                       // A double-click on the activity log label switches the log. Off by
                       // default, it sends "$ENABLE ACTIVITYLOG"; after a "TRUE" report, the same
                       // gesture sends "$DISABLE ACTIVITYLOG". Each switch is followed by
                       // "$SETTINGS" and "$STATUS".
                       QTest::mouseDClick(Find<TLabel>(f, "labActivityLog"), Qt::LeftButton);
                   },
                   {"$ENABLE ACTIVITYLOG", "$SETTINGS", "$STATUS"}},
        ActionCase{"ActivityLogOnTurnsOff", {"[ActivityLog Set to: TRUE]"},
                   [](TfrmQelCommandConsole& f) {
                       QTest::mouseDClick(Find<TLabel>(f, "labActivityLog"), Qt::LeftButton);
                   },
                   {"$DISABLE ACTIVITYLOG", "$SETTINGS", "$STATUS"}},
        ActionCase{"InputLogOnTurnsOff", {"[InputLog Set to: TRUE]"},
                   [](TfrmQelCommandConsole& f) { QTest::mouseDClick(Find<TLabel>(f, "labInputLog"), Qt::LeftButton); },
                   {"$DISABLE INPUTLOG", "$SETTINGS", "$STATUS"}},
        ActionCase{"MessageLabelSwitchesInputLog", {"[InputLog Set to: FALSE]"},
                   [](TfrmQelCommandConsole& f) {
                       // The message label also switches the input log. The report left the log
                       // FALSE, so the double-click enables it.
                       Find<TLabel>(f, "labMessage")->show();
                       QTest::mouseDClick(Find<TLabel>(f, "labMessage"), Qt::LeftButton);
                   },
                   {"$ENABLE INPUTLOG", "$SETTINGS", "$STATUS"}},
        ActionCase{"RefreshCheckBox", {},
                   [](TfrmQelCommandConsole& f) { Click(Find<QCheckBox>(f, "ckRequestRefresh")); },
                   {"$TOGGLEREFRESH"}},
        ActionCase{"InputLampWithCtrl", {},
                   [](TfrmQelCommandConsole& f) {
                       // answers is empty here, so both prompts are cancelled, and the line still
                       // goes out with the address and port already shown.
                       QTest::mousePress(Find<TShape>(f, "led_Input"), Qt::LeftButton, Qt::ControlModifier);
                   },
                   {"$SET INPUT localhost 50000", "$SETTINGS"}},
        ActionCase{"InputLampWithoutCtrl", {},
                   [](TfrmQelCommandConsole& f) { QTest::mousePress(Find<TShape>(f, "led_Input"), Qt::LeftButton); },
                   {}},
        // The right button is the menu's, also with Ctrl.
        ActionCase{"InputLampCtrlRightButton", {},
                   [](TfrmQelCommandConsole& f) {
                       // The right button sends nothing, even with Ctrl held.
                       QTest::mousePress(Find<TShape>(f, "led_Input"), Qt::RightButton, Qt::ControlModifier);
                   },
                   {}},
        ActionCase{"OutputLamp", {},
                   [](TfrmQelCommandConsole& f) {
                       // A Ctrl press on the output lamp sends nothing.
                       QTest::mousePress(Find<TShape>(f, "led_output"), Qt::LeftButton, Qt::ControlModifier);
                   },
                   {}}),
    CaseName<ActionCase>);

using InputLampTest = ConsoleTest;

TEST_F(InputLampTest, CtrlPressAsksForAddressThenPort)
{
    WaitConnected();
    // The two answers are consumed in order: the address prompt first, then the port prompt.
    answers = {"10.0.0.5", "50003"};

    QTest::mousePress(Find<TShape>(*form, "led_Input"), Qt::LeftButton, Qt::ControlModifier);

    ASSERT_EQ(prompts.size(), 2);
    EXPECT_EQ(prompts[0].caption, "Stream Server Configuration");
    EXPECT_EQ(prompts[0].prompt, "IP Address for Vorlund");
    EXPECT_EQ(prompts[0].defaultText, "localhost");
    EXPECT_EQ(prompts[1].prompt, "Tivra Scoreboard Port (default 50000)");
    EXPECT_EQ(prompts[1].defaultText, "50000");
    // The answers land in the combo boxes as well as in the line sent.
    EXPECT_EQ(Read(*form, "cbxInputAddr"), "10.0.0.5");
    EXPECT_EQ(Read(*form, "cbxInputPort"), "50003");
    EXPECT_EQ(SentLines(), QStringList({"$SET INPUT 10.0.0.5 50003", "$SETTINGS"}));
}

using ComboPairTest = ConsoleTest;

TEST_F(ComboPairTest, PickingAnEntryInEitherBoxPicksTheSameEntryInTheOther)
{
    WaitConnected();
    ShowConfiguration(false);
    // Three server reports fill both boxes in step, so entry i of the address box pairs with entry
    // i of the port box.
    Deliver({"[Server[0] - 10.0.0.5:50000]", "[Server[1] - 10.0.0.6:50003]", "[Server[2] - 10.0.0.7:50000]"});

    // Keyboard selection is the operator's choice, as a pick from the list.
    Find<TComboBox>(*form, "cbxInputPort")->setFocus();
    // A selection made in the port box moves the address box to the same index.
    QTest::keyClick(Find<TComboBox>(*form, "cbxInputPort"), Qt::Key_Down);
    QTest::keyClick(Find<TComboBox>(*form, "cbxInputPort"), Qt::Key_Down);
    EXPECT_EQ(Find<TComboBox>(*form, "cbxInputAddr")->ItemIndex(), 2);
    EXPECT_EQ(Read(*form, "cbxInputAddr"), "10.0.0.7");
    EXPECT_EQ(Read(*form, "cbxInputPort"), "50000");

    // Up on the address box moves back to entry 1, and the port box follows to "50003".
    QTest::keyClick(Find<TComboBox>(*form, "cbxInputAddr"), Qt::Key_Up);
    EXPECT_EQ(Read(*form, "cbxInputPort"), "50003");

    // Typed text selects nothing and leaves the other box alone.
    QTest::keyClicks(Find<TComboBox>(*form, "cbxInputAddr")->lineEdit(), "9");
    EXPECT_EQ(Read(*form, "cbxInputAddr"), "10.0.0.69");
    EXPECT_EQ(Read(*form, "cbxInputPort"), "50003");
    EXPECT_EQ(Find<TComboBox>(*form, "cbxInputAddr")->ItemIndex(), -1);
}

using DisconnectedPanelTest = ConsoleTest;

TEST_F(DisconnectedPanelTest, ActionsWithoutConnectionSendNothing)
{
    WaitConnected();
    ShowConfiguration(false);
    Deliver({"[RefreshRequest Enabled."});
    // The service closes the connection, and the test waits until the client reads closed before
    // acting.
    service.DropClient();
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    // These answers serve the two prompts of the lamp press below.
    answers = {"10.0.0.9", "50009"};

    // Act hands each gesture straight to the model, so controls hidden without Advanced are
    // reached too.
    Act("btnSetInput", Gesture::Click);
    Act("btnSetInputServer", Gesture::Click);
    Act("btnSetOutputServer", Gesture::Click);
    Act("btnDisableInput", Gesture::Click);
    Act("btnDisableInputServer", Gesture::Click);
    Act("btnDisableOutputServer", Gesture::Click);
    Act("labActivityLog", Gesture::DoubleClick);
    Act("labInputLog", Gesture::DoubleClick);
    Act("btnReload", Gesture::Click);
    Act("labAccessCode", Gesture::DoubleClick);
    QTest::mouseClick(Find<QCheckBox>(*form, "ckRequestRefresh"), Qt::LeftButton);
    QTest::mousePress(Find<TShape>(*form, "led_Input"), Qt::LeftButton, Qt::ControlModifier);

    // The access code is not asked for but the operator is told why; the
    // refresh box flips its own mark all the same.
    EXPECT_FALSE(Find<QCheckBox>(*form, "ckRequestRefresh")->isChecked());
    // Only the lamp press prompted, for address and port; the access code double-click gave a
    // message instead.
    EXPECT_EQ(prompts.size(), 2);
    EXPECT_EQ(messages, QStringList({"Not connected to the service: the access code can be set only while the "
                                     "console is connected."}));
    EXPECT_EQ(Read(*form, "labAccessCode"), "N/A");
    // The answers reach the combo boxes even though nothing could be sent.
    EXPECT_EQ(Read(*form, "cbxInputAddr"), "10.0.0.9");
    EXPECT_EQ(Read(*form, "cbxInputPort"), "50009");
    // The next connection starts with its own two lines only.
    Tick();
    WaitConnected();
    EXPECT_EQ(SentLines(), QStringList());
}

}  // namespace
}  // namespace qel::console::test
