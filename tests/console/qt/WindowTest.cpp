// The window: start-up state, the two layouts, the pop-up menu, stay on top
// and closing.

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QTest>

#include "common/CorvaneProtocol.h"
#include "console/core/Controls.h"
#include "tests/console/core/TrialTable.h"
#include "tests/console/qt/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// The configuration panel's controls: the compact layout must show none of them, both at start-up
// and after returning from the configuration layout, so Shown over this whole list is expected to
// come back empty.
const QStringList kPanel = {
    "labInputAddr",       "labInputPort",          "cbxInputAddr",        "cbxInputPort",
    "edtQelCorvaneAddress", "edtQelCorvanePort",   "edtInputServerIP",    "edtInputServerPort",
    "edtOutputAddr",      "edtOutputPort",         "edtOutputServerAddr", "edtOutputServerPort",
    "btnSetInput",        "ckRequestRefresh",      "btnSetInputServer",   "btnSetOutput",
    "btnSetOutputServer", "labInput",              "labInputServer",      "labOutput",
    "labOutputServer",    "labCommand",            "btnDisableInput",     "btnDisableInputServer",
    "btnDisableOutput",   "btnDisableOutputServer", "btnReload",          "btnCode",
    "labActivityLog",     "labInputLog",           "btnFindServers",      "btnRestartService"};
// Shown keeps the order of the names it is given, so every expected list built from both server
// rows puts this input-server row first, matching the order the tests query them in.
const QStringList kInputServerRow = {"edtInputServerIP", "edtInputServerPort", "btnSetInputServer",
                                     "labInputServer", "btnDisableInputServer"};
const QStringList kOutputServerRow = {"edtOutputServerAddr", "edtOutputServerPort", "btnSetOutputServer",
                                      "labOutputServer", "btnDisableOutputServer"};
// No layout tested here shows the output client row, not even with Advanced checked and both
// server lamps on; each layout test expects Shown to return an empty list for it.
const QStringList kOutputClientRow = {"edtOutputAddr", "edtOutputPort", "btnSetOutput", "btnDisableOutput"};

// Returns the subset of names whose ":visible" reading is "shown", in the order given, so tests
// can compare it with an exact, ordered QStringList; an empty names list gives an empty result.
QStringList Shown(const TfrmQelCommandConsole& form, const QStringList& names)
{
    QStringList shown;
    for (const QString& name : names)
        if (Read(form, name + ":visible") == "shown")
            shown << name;
    return shown;
}

// A normal top-level window (not a tool window, so it has a taskbar entry)
// of a fixed size.
bool IsFixedNormalWindow(const QWidget& window)
{
    // Masking with Qt::WindowType_Mask drops hints such as WindowStaysOnTopHint, so the check
    // still holds after stay on top is toggled; comparing with == rather than testing the bit
    // rejects Qt::Tool, whose type value also contains the Window bit.
    return (window.windowFlags() & Qt::WindowType_Mask) == Qt::Window && window.minimumSize() == window.maximumSize();
}

using WindowTest = ConsoleTest;

// Showing the form before any connection gives the compact layout: frame width 160, client height
// 50, fixed and normal, quitting the application on close, no panel control shown and no text cut.
TEST_F(WindowTest, StartsAsCompactFixedWindowWithVersionInCaption)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));

    EXPECT_EQ(form->windowTitle(), "Corvane Console v1.0.0.41");
    EXPECT_EQ(form->frameGeometry().width(), 160);
    EXPECT_EQ(form->height(), 50);
    EXPECT_TRUE(IsFixedNormalWindow(*form));
    EXPECT_TRUE(form->testAttribute(Qt::WA_QuitOnClose));
    EXPECT_EQ(Shown(*form, kPanel), QStringList());
    // The comparison is exact and ordered: the two server lamps and labMessage must be missing
    // from the result, while the other seven names come back in the order queried.
    EXPECT_EQ(Shown(*form, {"led_service", "led_Input", "led_output", "led_inputserver", "led_outputserver",
                            "labAccessCode", "labMessage", "Label1", "Label2", "Label3"}),
              QStringList({"led_service", "led_Input", "led_output", "labAccessCode", "Label1", "Label2", "Label3"}));
    // All five lamps start white at 17 by 19, including the two server lamps that are hidden.
    for (const char* name : {"led_service", "led_Input", "led_output", "led_inputserver", "led_outputserver"}) {
        const TShape* lamp = Find<TShape>(*form, name);
        ASSERT_NE(lamp, nullptr) << name;
        EXPECT_EQ(lamp->BrushColor(), clWhite) << lamp->objectName().toStdString();
        EXPECT_EQ(lamp->size(), QSize(17, 19));
    }
    EXPECT_EQ(Find<TShape>(*form, "led_service")->toolTip(), "Corvane Service");
    EXPECT_EQ(Find<TShape>(*form, "led_Input")->toolTip(), "Vorlund");
    EXPECT_EQ(Find<TShape>(*form, "led_output")->toolTip(), "Server");
    EXPECT_EQ(Read(*form, "labAccessCode"), "N/A");
    // QRect::bottom() is top plus height minus one, so adding one gives the label's lower edge,
    // which must lie exactly on the 50-pixel client height.
    EXPECT_EQ(Find<TLabel>(*form, "labAccessCode")->geometry().bottom() + 1, 50);
    EXPECT_EQ(CutTexts(*form), QStringList());
}

// One layout case: advanced is the check state passed to ShowConfiguration, the two lamp flags
// choose which Listening lines are delivered first, height is the expected frame height, and
// serverRows is the exact, ordered list of server-row controls that must be shown.
struct LayoutCase {
    const char* name;
    bool advanced;
    bool inputServerLamp;
    bool outputServerLamp;
    int height;
    QStringList serverRows;
};

// Names the case in test listings.
void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

class LayoutTest : public ConsoleTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, ConfigurationSizeFollowsAdvancedAndServerLamps)
{
    const LayoutCase& c = GetParam();
    WaitConnected();
    // The Listening lines arrive before ShowConfiguration, so the configuration layout is built
    // with those lamps already on.
    if (c.inputServerLamp)
        Deliver({"[InputServer Listening - 0.0.0.0:50001 - 0 connections.]"});
    if (c.outputServerLamp)
        Deliver({"[OutputServer Listening - 0.0.0.0:45001 - 0 connections.]"});
    ShowConfiguration(c.advanced);

    // At least as wide as the form, wider where the fonts need it.
    EXPECT_GE(form->frameGeometry().width(), 640);
    // Height is exact per case while width only has a lower bound: 280 plain, 287 with only the
    // input server, and 335 both with Advanced and with only the output server.
    EXPECT_EQ(form->frameGeometry().height(), c.height);
    // Unlike the compact layout, the configuration layout is not a fixed-size normal window.
    EXPECT_FALSE(IsFixedNormalWindow(*form));
    EXPECT_EQ(CutTexts(*form), QStringList());
    EXPECT_EQ(Shown(*form, kInputServerRow + kOutputServerRow), c.serverRows);
    EXPECT_EQ(Shown(*form, kOutputClientRow), QStringList());
    // All ten of these controls are shown in every case; the count equals the list length, so a
    // single hidden one fails the check.
    EXPECT_EQ(Shown(*form, {"btnReload", "btnCode", "btnFindServers", "ckRequestRefresh", "edtQelCorvaneAddress",
                            "btnRestartService", "cbxInputAddr", "btnSetInput", "labInput", "labOutput"})
                  .size(),
              10);
}

// Four cases: plain shows no server row; advanced shows both rows with no lamp on; a running input
// server alone brings its row; a running output server alone brings its row at the same height as
// advanced.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(LayoutCase{"plain", false, false, false, 280, {}},
                      LayoutCase{"advanced", true, false, false, 335, kInputServerRow + kOutputServerRow},
                      LayoutCase{"inputserver", false, true, false, 287, kInputServerRow},
                      LayoutCase{"outputserver", false, false, true, 335, kOutputServerRow}),
    CaseName<LayoutCase>);

// With the input server running and Advanced checked, unchecking Advanced hides only the
// output-server row, keeps the input-server row because its lamp is on, and leaves the frame size
// unchanged.
TEST_F(WindowTest, UncheckingAdvancedHidesServerRowsAndKeepsHeight)
{
    WaitConnected();
    Deliver({"[InputServer Listening - 0.0.0.0:50001 - 0 connections.]"});
    ShowConfiguration(true);
    ASSERT_EQ(form->frameGeometry().height(), 335);

    // Width is taken from the window itself because the configuration layout's width depends on
    // the fonts and is only known to be at least 640.
    const int width = form->frameGeometry().width();
    form->mnuAdvanced->trigger();

    EXPECT_FALSE(form->mnuAdvanced->isChecked());
    EXPECT_EQ(Shown(*form, kInputServerRow + kOutputServerRow), kInputServerRow);
    EXPECT_EQ(form->frameGeometry().size(), QSize(width, 335));
}

// In the compact layout, Advanced only changes its check mark: no panel control appears and the
// window stays fixed at height 50.
TEST_F(WindowTest, AdvancedInCompactLayoutChangesNothingVisible)
{
    form->mnuAdvanced->trigger();

    EXPECT_TRUE(form->mnuAdvanced->isChecked());
    EXPECT_EQ(Shown(*form, kPanel), QStringList());
    EXPECT_EQ(form->height(), 50);
    EXPECT_TRUE(IsFixedNormalWindow(*form));
}

TEST_F(WindowTest, ConfigurationAgainReturnsToCompactLayout)
{
    ShowConfiguration(true);

    // Configuration toggles: a second trigger goes back to the compact layout, and the wait for
    // exposure comes before the geometry is read.
    form->mnuConfiguration->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));

    EXPECT_EQ(Shown(*form, kPanel), QStringList());
    EXPECT_EQ(form->frameGeometry().width(), 160);
    EXPECT_EQ(form->height(), 50);
    EXPECT_TRUE(IsFixedNormalWindow(*form));
}

// The flag goes to the native window, which stays the same.
TEST_F(WindowTest, StayOnTopFollowsItsCheckMark)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));
    ASSERT_FALSE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The native id is kept so the end of the test can show that two toggles of the hint did not
    // recreate the native window.
    const WId native = form->winId();

    form->mnuStayOnTop->trigger();
    EXPECT_TRUE(form->mnuStayOnTop->isChecked());
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form->isVisible());

    // The hint must reach the QWindow's own flags too, not only the widget's.
    EXPECT_TRUE(form->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));

    form->mnuStayOnTop->trigger();
    EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(form->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form->isVisible());
    // After the check mark is cleared, the window is again fixed-size and normal, not merely
    // visible.
    EXPECT_TRUE(IsFixedNormalWindow(*form));
    EXPECT_EQ(form->winId(), native);
}

TEST_F(WindowTest, LayoutSwitchesKeepTheNativeWindow)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));
    const WId native = form->winId();

    // Configuration, then Advanced, then Configuration again: into the configuration layout,
    // Advanced on, back to compact; after each, the same native window and still visible.
    for (QAction* item : {form->mnuConfiguration, form->mnuAdvanced, form->mnuConfiguration}) {
        item->trigger();
        EXPECT_EQ(form->winId(), native) << item->text().toStdString();
        EXPECT_TRUE(form->isVisible());
    }
}

// Wayland leaves stacking to the compositor: the item is disabled and says why.
TEST_F(WindowTest, StayOnTopDisabledWithHintOnWayland)
{
    // Enabled before the platform is applied, so the disabling below comes from ApplyPlatform
    // alone.
    ASSERT_TRUE(form->mnuStayOnTop->isEnabled());

    form->ApplyPlatform("wayland");

    EXPECT_FALSE(form->mnuStayOnTop->isEnabled());
    EXPECT_EQ(form->mnuStayOnTop->text(), "Stay On Top");
    EXPECT_EQ(form->mnuStayOnTop->toolTip(),
              "Not available on Wayland: the desktop decides which window is on top.");
    // QMenu does not show action tool tips by default, so the reason would stay hidden without
    // toolTipsVisible.
    EXPECT_TRUE(form->PopupMenu->toolTipsVisible());
}

// Long texts in every layout: the window follows them, nothing is cut.
TEST_F(WindowTest, TextsStayWholeInEveryLayout)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));
    Tick();  // not connected yet: the stopped message
    EXPECT_EQ(CutTexts(*form), QStringList());

    WaitConnected();
    // Long source, host and address texts and two-digit connection counts are checked after the
    // next Tick, then in the configuration layout with Advanced, then back in the compact layout.
    Deliver({"[SOURCE:operations.desk@timing.example.com]",
             "[CommandSocket Listening - 2 connections.]",
             "[InputClient Receiving from 192.168.100.200:50000]",
             "[InputServer Listening - 12 connections.]",
             "[OutputServer Listening - 12 connections.]",
             "[OutputClient Sending to live.qelcorvane.example:51000]",
             "[ActivityLog Set to: FALSE]", "[InputLog Set to: FALSE]"});
    Tick();
    EXPECT_EQ(CutTexts(*form), QStringList());

    ShowConfiguration(true);
    EXPECT_EQ(CutTexts(*form), QStringList());
    form->mnuConfiguration->trigger();
    EXPECT_EQ(CutTexts(*form), QStringList());
}

TEST_F(WindowTest, RightClickOnLampLabelOrWindowOpensThePopupMenu)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));
    // The lamp, the label and the form itself each get a mouse context-menu event at local point
    // (2, 2); the menu is hidden after each so that the next wait cannot pass on the previous
    // opening.
    for (QWidget* target : std::initializer_list<QWidget*>{Find<TShape>(*form, "led_service"),
                                                           Find<TLabel>(*form, "labAccessCode"), form.get()}) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), target->mapToGlobal(QPoint(2, 2)));
        QCoreApplication::sendEvent(target, &event);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->PopupMenu->isVisible(); }, kWaitMs))
            << target->objectName().toStdString();
        form->PopupMenu->hide();
    }

    QStringList items;
    for (const QAction* action : form->PopupMenu->actions())
        items << action->text() + (action->isCheckable() ? " (checks)" : "");
    EXPECT_EQ(items, QStringList({"Configuration", "Stay On Top (checks)", "Advanced (checks)"}));
}

TEST_F(WindowTest, ClosingWhileConnectedClosesTheConnection)
{
    WaitConnected();
    form->show();

    // The status line is sent just before closing; the service must still receive it, so closing
    // does not drop a line already sent.
    form->CommandClient->SendLine(qel::protocol::kStatus);
    EXPECT_TRUE(form->close());

    EXPECT_EQ(form->CommandClient->State(), TSocketState::wsClosed);
    // Closing also stops the timer, so no later Tick reaches the closed client.
    EXPECT_FALSE(form->Timer->isActive());
    EXPECT_TRUE(service.WaitForClientGone());
    EXPECT_EQ(service.TakeLines(1), QStringList({"$STATUS"}));
}

TEST_F(WindowTest, ClosingDuringConnectionAttemptEndsAtOnce)
{
    // A host name is looked up first, so the attempt is still under way.
    MakeForm("localhost", QString::number(FreePort()));
    // The state must not yet be closed, which proves close() below happens during the attempt.
    ASSERT_NE(form->CommandClient->State(), TSocketState::wsClosed);
    form->show();

    EXPECT_TRUE(form->close());

    // Checked right after close() with no wait: the attempt ends at once.
    EXPECT_EQ(form->CommandClient->State(), TSocketState::wsClosed);
}

// Rows the item table allows beside the real ones (a lamp with only its
// status line, a row without a caption): the window made from a trial table
// has each of their controls and none of the real rows', and draws them
// through a connection, a poll and the Configuration layout.
TEST_F(ConsoleTest, TrialTableRowsBecomeTheirControls)
{
    // A separate FakeService gives the trial form its own connection, apart from the fixture's
    // service.
    FakeService own;
    settings.items = TrialTable();
    ASSERT_NO_THROW(MakeForm("127.0.0.1", QString::number(own.Port())));
    // The controls built from the same trial table give the expected names; each must exist on the
    // form, and the real rows' names below must not.
    const std::vector<ControlSpec> controls = MakeControls(TrialTable());
    for (const ControlSpec& control : controls)
        EXPECT_NE(Find<QWidget>(*form, control.name.c_str()), nullptr) << control.name;
    for (const char* name : {"led_service", "led_Input", "Label1", "btnRestartService", "labCommand", "cbxInputAddr"})
        EXPECT_EQ(Find<QWidget>(*form, name), nullptr) << name;

    ASSERT_TRUE(own.WaitForClient());
    // The client is connected before the Tick, so both lamps, including the one without a caption,
    // show the same connected colour.
    ASSERT_TRUE(QTest::qWaitFor([this] { return form->CommandClient->State() == TSocketState::wsConnected; },
                                kWaitMs));
    Tick();
    EXPECT_EQ(Read(*form, "led_trial"), "#00ff00");
    EXPECT_EQ(Read(*form, "led_bare"), "#00ff00");
    ShowConfiguration(true);
    // With Advanced checked, all nine trial controls are shown in the configuration layout.
    for (const char* name : {"labTrial", "led_trial", "labTrialStatus", "led_bare", "edtBareAddrLabel", "edtBareAddr",
                             "edtBarePort", "btnSetBare", "labBare"})
        EXPECT_EQ(Read(*form, QString(name) + ":visible"), "shown") << name;
    EXPECT_EQ(Read(*form, "edtBareAddr"), "localhost");
    EXPECT_EQ(Read(*form, "btnSetBare"), "Set");
}

}  // namespace
}  // namespace qel::console::test
