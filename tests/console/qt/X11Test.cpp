// The window on a real X server: what the window manager would read of it
// (xprop), that it keeps one native window, and how every layout looks with
// the machine's own fonts. Screenshots go to screenshots/ in the test's
// working directory.

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include "tests/console/qt/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// Runs an X utility on the test's display; its standard output.
QString RunX(const QString& program, const QStringList& arguments)
{
    // Started without a shell; if the program does not end within kWaitMs, a marker text replaces
    // its output so that substring checks fail and the marker appears in the message. Standard
    // error is not read.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(kWaitMs))
        return "(" + program + " did not finish)";
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString Properties(const QWidget& window)
{
    // xprop prints every property of the native window as text; tests only search it for
    // substrings.
    return RunX("xprop", {"-id", QString::number(window.winId())});
}

class X11Test : public ConsoleTest {
protected:
    // An ASSERT failure here only returns from this helper, so callers go on with a window that
    // may not be exposed.
    void ShowWindow()
    {
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), kWaitMs));
    }

    void Screenshot(const QString& name)
    {
        // Pending events and a 50 ms wait let layout and painting reach the server before the
        // grab; mkpath also succeeds when the directory already exists.
        QApplication::processEvents();
        QTest::qWait(50);
        ASSERT_TRUE(QDir().mkpath("screenshots"));
        const QPixmap shot = form->screen()->grabWindow(form->winId());
        EXPECT_TRUE(shot.save("screenshots/console-" + name + ".png")) << name.toStdString();
    }
};

TEST_F(X11Test, NormalWindowWithTaskbarEntryOpensRaisedAndFocused)
{
    ShowWindow();

    // The window must become the active one, that is, open focused.
    EXPECT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == form.get(); }, kWaitMs));
    const QString properties = Properties(*form);
    // A normal window type, no skip-taskbar state and no transient owner give a standalone window
    // with a taskbar entry.
    EXPECT_TRUE(properties.contains("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL"))
        << properties.toStdString();
    EXPECT_FALSE(properties.contains("SKIP_TASKBAR")) << properties.toStdString();
    EXPECT_FALSE(properties.contains("WM_TRANSIENT_FOR")) << properties.toStdString();
    // Fixed size: the same smallest and largest size.
    const QString size = QString("%1 by %2").arg(form->width()).arg(form->height());
    EXPECT_TRUE(properties.contains("program specified minimum size: " + size)) << properties.toStdString();
    EXPECT_TRUE(properties.contains("program specified maximum size: " + size)) << properties.toStdString();
}

TEST_F(X11Test, LayoutsAndStayOnTopKeepTheNativeWindow)
{
    ShowWindow();
    const WId native = form->winId();

    // Configuration, Advanced, Stay On Top on and off, then Configuration back to compact; after
    // each step the native id stays the same and xwininfo reports the window viewable.
    for (QAction* item : {form->mnuConfiguration, form->mnuAdvanced, form->mnuStayOnTop, form->mnuStayOnTop,
                          form->mnuConfiguration}) {
        item->trigger();
        // Pending events are processed first so the server sees the change before xwininfo queries
        // it.
        QApplication::processEvents();
        EXPECT_EQ(form->winId(), native) << item->text().toStdString();
        EXPECT_TRUE(RunX("xwininfo", {"-id", QString::number(native)}).contains("Map State: IsViewable"))
            << item->text().toStdString();
    }
    EXPECT_TRUE(Properties(*form).contains("_NET_WM_WINDOW_TYPE_NORMAL"));
}

TEST_F(X11Test, EveryLayoutShowsEveryTextWhole)
{
    // First a console whose service is not running.
    MakeForm("127.0.0.1", QString::number(FreePort()));
    ShowWindow();
    // Nothing listens on the free port, so the attempt ends closed before the Tick shows the
    // stopped message.
    ASSERT_TRUE(QTest::qWaitFor([this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    Tick();
    EXPECT_EQ(Read(*form, "labMessage"), "Service stopped. Click Circle to Start Service.");
    EXPECT_EQ(CutTexts(*form), QStringList());
    Screenshot("compact-stopped");

    MakeForm("127.0.0.1", QString::number(service.Port()));
    ShowWindow();
    WaitConnected();
    // Long texts for every status field, set before the compact, configuration and advanced
    // screenshots.
    Deliver({"[SOURCE:operations.desk@timing.example.com]", "[CommandSocket Listening - 2 connections.]",
             "[CommandSocket Set to:localhost:45000]", "[InputClient Receiving from 192.168.100.200:50000]",
             "[InputServer Listening - 12 connections.]", "[OutputServer Listening - 12 connections.]",
             "[InputServer Set to:0.0.0.0:50001 - 12 connections.]",
             "[OutputServer Set to:0.0.0.0:45001 - 12 connections.]",
             "[OutputClient Sending to live.qelcorvane.example:51000]", "[ActivityLog Set to: TRUE]",
             "[InputLog Set to: FALSE]", "[RefreshRequest Enabled."});
    Tick();
    EXPECT_EQ(CutTexts(*form), QStringList());
    Screenshot("compact-running");

    form->mnuConfiguration->trigger();
    EXPECT_EQ(CutTexts(*form), QStringList());
    Screenshot("configuration");

    form->mnuAdvanced->trigger();
    // The reload line is delivered in the advanced configuration layout, and its text must also
    // fit.
    Deliver({"[Service Settings Reloaded]"});
    EXPECT_EQ(CutTexts(*form), QStringList());
    Screenshot("configuration-advanced");

    // The service stops: the next attempt is refused.
    service.Stop();
    // Two rounds of waiting for the closed state and a Tick; only after the second is the restart
    // button expected to read Start.
    ASSERT_TRUE(QTest::qWaitFor([this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    Tick();
    ASSERT_TRUE(QTest::qWaitFor([this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
    Tick();
    EXPECT_EQ(Read(*form, "btnRestartService"), "Start");
    EXPECT_EQ(CutTexts(*form), QStringList());
    Screenshot("configuration-stopped");
}

}  // namespace
}  // namespace qel::console::test
