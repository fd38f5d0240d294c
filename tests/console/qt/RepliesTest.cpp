// The service's report lines: what each kind of line changes in the window,
// the access-code prompt, and lines no console should trip over.

#include <QRandomGenerator>
#include <QTimer>
#include <QTest>

#include "tests/console/qt/ConsoleFixture.h"

namespace qel::console::test {
namespace {

// One parameterised report case: the raw lines the service sends, in order, and the window values
// that must hold once all of them are handled.
struct ReplyCase {
    const char* name;
    QList<QByteArray> lines;
    // "what" (as Read takes it) and the value expected after the lines.
    QList<std::pair<QString, QString>> expected;
};

// Names the case in test listings.
void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each ReplyCase runs the same test body on a fresh console fixture.
class ReplyTest : public ConsoleTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, LineChangesWindow)
{
    // The case is chosen by the instantiation below, which names it through CaseName and PrintTo.
    const ReplyCase& c = GetParam();
    // Reports are delivered only after the connection is up, so every case starts from the same
    // connected window.
    WaitConnected();

    // Each line is delivered on its own. In a two-line case such as InputServerClosed, the second
    // line acts on the state the first one left, for example a lamp that was shown and lime.
    for (const QByteArray& line : c.lines)
        Deliver({line});

    // Checks run only after the last line. The failure message carries the key, which may have a
    // suffix such as ":visible", ":checked" or ":items" that Read takes as part of the key.
    for (const auto& [what, value] : c.expected)
        EXPECT_EQ(Read(*form, what), value) << what.toStdString();
    // None of these reports is the missing-code "Set email", the one report the tests below show
    // opening a prompt.
    EXPECT_EQ(prompts.size(), 0);
    // A report is never answered, also not the refresh-request switch.
    EXPECT_EQ(SentLines(), QStringList());
}

// Lamp colours as Read returns them for the led_ shapes in the cases below.
const QString kLime = "#00ff00";
const QString kRed = "#ff0000";
const QString kWhite = "#ffffff";

INSTANTIATE_TEST_SUITE_P(
    Reports, ReplyTest,
    ::testing::Values(
        ReplyCase{"Reloaded", {"[Service Settings Reloaded]"}, {{"labCommand", "Service settings Reloaded"}}},
        ReplyCase{"AccessCode",
                  {"[SOURCE:ops]"},
                  {{"labCommand", "[SOURCE:ops]"}, {"labAccessCode", "ops"}}},
        ReplyCase{"AccessCodeOnlyFirstBracketRemoved", {"[SOURCE:a]b]"}, {{"labAccessCode", "ab]"}}},
        ReplyCase{"InputReceiving",
                  {"[InputClient Closed and Disabled.]", "[InputClient Receiving from 10.0.0.5:50000]"},
                  {{"led_Input", kLime}, {"btnDisableInput", "Disable"},
                   {"labInput", "[InputClient Receiving from 10.0.0.5:50000]"}}},
        ReplyCase{"InputReceivingConnectionList",
                  {"[InputClient Closed and Disabled.]", "[InputClient Receiving from - 10.0.0.5:50000]"},
                  {{"led_Input", kLime}, {"btnDisableInput", "Disable"}}},
        ReplyCase{"InputDisabledOnlyShown",
                  {"[InputClient Disabled.]"},
                  {{"labInput", "[InputClient Disabled.]"}, {"btnDisableInput", "Disable"}, {"led_Input", kWhite}}},
        ReplyCase{"InputClosedAndDisabled",
                  {"[InputClient Closed and Disabled.]"},
                  {{"btnDisableInput", "Enable"}, {"led_Input", kWhite}}},
        ReplyCase{"InputSetTo",
                  {"[InputClient Set to:10.0.0.5:50000]"},
                  {{"cbxInputAddr", "10.0.0.5"}, {"cbxInputPort", "50000"},
                   {"labInput", "[InputClient Set to:10.0.0.5:50000]"}}},
        ReplyCase{"InputSetToEmpty", {"[InputClient Set to:"}, {{"cbxInputAddr", ""}, {"cbxInputPort", ""}}},
        ReplyCase{"InputServerSetToWithCount",
                  {"[InputServer Set to:0.0.0.0:50001 - 0 connections.]"},
                  {{"edtInputServerIP", "0.0.0.0"}, {"edtInputServerPort", "50001"}}},
        ReplyCase{"InputServerSetToNoBlank",
                  {"[InputServer Set to:0.0.0.0:50001]"},
                  {{"edtInputServerPort", "50001"}}},
        ReplyCase{"InputServerListening",
                  {"[InputServer Listening - 0.0.0.0:50001 - 1 connections.]"},
                  {{"led_inputserver:visible", "shown"}, {"led_inputserver", kLime},
                   {"btnDisableInputServer", "Disable"}}},
        ReplyCase{"InputServerClosed",
                  {"[InputServer Listening - 0.0.0.0:50001 - 1 connections.]", "[InputServer Closed.]"},
                  {{"led_inputserver", kRed}, {"btnDisableInputServer", "Enable"},
                   {"labInputServer", "[InputServer Closed.]"}}},
        ReplyCase{"InputServerDisabledLeavesLampHidden",
                  {"[InputServer Disabled.]"},
                  {{"led_inputserver:visible", "hidden"}, {"led_inputserver", kRed},
                   {"btnDisableInputServer", "Enable"}}},
        ReplyCase{"OutputSetTo",
                  {"[OutputClient Closed and Disabled.]", "[OutputClient Set to:live.example:51000]"},
                  {{"edtOutputAddr", "live.example"}, {"edtOutputPort", "51000"}, {"btnDisableOutput", "Disable"}}},
        ReplyCase{"OutputSending",
                  {"[OutputClient Sending to live.example:51000]"},
                  {{"led_output", kLime}, {"labOutput", "[OutputClient Sending to live.example:51000]"}}},
        ReplyCase{"OutputServerSetTo",
                  {"[OutputServer Set to:0.0.0.0:45001]"},
                  {{"edtOutputServerAddr", "0.0.0.0"}, {"edtOutputServerPort", "45001"}}},
        ReplyCase{"OutputServerSetToWithCount",
                  {"[OutputServer Set to:0.0.0.0:45001 - 2 connections.]"},
                  {{"edtOutputServerPort", "45001"}}},
        ReplyCase{"OutputServerListeningThenDisabled",
                  {"[OutputServer Listening - 0.0.0.0:45001 - 0 connections.]", "[OutputServer Disabled.]"},
                  {{"led_outputserver:visible", "shown"}, {"led_outputserver", kRed},
                   {"btnDisableOutputServer", "Enable"}}},
        ReplyCase{"OutputServerConnectionListToCommand",
                  {"[OutputServer[0] - 10.0.0.9:3301]"},
                  {{"labCommand", "[OutputServer[0] - 10.0.0.9:3301]"}, {"labOutputServer", "N/A"}}},
        ReplyCase{"CommandSocket",
                  {"[CommandSocket Listening - localhost:45000 - 1 connections.]"},
                  {{"labCommand", "[CommandSocket Listening - localhost:45000 - 1 connections.]"}}},
        ReplyCase{"Logs",
                  {"[ActivityLog Set to: TRUE]", "[InputLog Set to: FALSE]"},
                  {{"labActivityLog", "[ActivityLog Set to: TRUE]"}, {"labInputLog", "[InputLog Set to: FALSE]"}}},
        ReplyCase{"RefreshReportSetsCheckBox",
                  {"[RefreshRequest Enabled."},
                  {{"labCommand", "[RefreshRequest Enabled."}, {"ckRequestRefresh:checked", "yes"}}},
        ReplyCase{"RefreshReportClearsCheckBox",
                  {"[RefreshRequest Enabled.", "[RefreshRequest Disabled."},
                  {{"ckRequestRefresh:checked", "no"}}},
        ReplyCase{"Unknown", {"[UNKNOWN Command: $FOO]"}, {{"labCommand", "[UNKNOWN Command: $FOO]"}}},
        ReplyCase{"NoBracketIgnored", {"SOURCE:ops]"}, {{"labCommand", "N/A"}, {"labAccessCode", "N/A"}}},
        ReplyCase{"FoundServer",
                  {"[Server[2] - 10.0.0.7:50000]"},
                  {{"title", "[Server[2] - 10.0.0.7:50000]"}, {"cbxInputAddr:items", "||10.0.0.7"},
                   {"cbxInputPort:items", "||50000"}, {"cbxInputAddr", "localhost"}, {"cbxInputPort", "50000"}}},
        ReplyCase{"FoundServerOverwritesEntry",
                  {"[Server[0] - 10.0.0.7:50000]", "[Server[0] - 10.0.0.8:50003]"},
                  {{"cbxInputAddr:items", "10.0.0.8"}, {"cbxInputPort:items", "50003"}}},
        ReplyCase{"FoundServerIndexNotNumber",
                  {"[Server[x] - 10.0.0.7:50000]"},
                  {{"title", "[Server[x] - 10.0.0.7:50000]"}, {"cbxInputAddr:items", ""}, {"cbxInputPort:items", ""}}},
        ReplyCase{"FoundServerLastOfTheCap",
                  {"[Server[255] - 10.0.0.7:50000]"},
                  {{"cbxInputAddr:items", QString(255, '|') + "10.0.0.7"}}},
        ReplyCase{"FoundServerBeyondTheCap",
                  {"[Server[256] - 10.0.0.7:50000]"},
                  {{"title", "[Server[256] - 10.0.0.7:50000]"}, {"cbxInputAddr:items", ""}}},
        ReplyCase{"FoundServerIndexAbsurd",
                  {"[Server[999999999] - 10.0.0.7:50000]"},
                  {{"title", "[Server[999999999] - 10.0.0.7:50000]"}, {"cbxInputAddr:items", ""}}},
        ReplyCase{"CodePage1252",
                  {"[Caf\xe9 \x80 \x81]"},
                  // 0x81 decodes to a C1 control, which is shown as its byte.
                  {{"labCommand", QString::fromUtf8("[Caf\u00e9 \u20ac \\x81]")}}}),
    CaseName<ReplyCase>);

using AccessCodeTest = ConsoleTest;

// The prompt opens by itself while the service has no address; a second
// report meanwhile updates the label but opens no second prompt.
TEST_F(AccessCodeTest, SetEmailOpensOnePromptWithPollingStopped)
{
    // The automatic prompt is tested on a connected window whose polling timer is running.
    WaitConnected();
    // Starts true, so the EXPECT_FALSE below passes only if the hook ran and saw polling stopped.
    bool timerActiveInPrompt = true;
    // Runs while the prompt is open. It records polling, then clears itself so it runs only once.
    // It then delivers a second missing-code report, padded with blanks. That this opens no second
    // prompt is checked by the size assertion.
    whilePromptOpen = [&] {
        timerActiveInPrompt = form->Model().Polling();
        whilePromptOpen = nullptr;
        Deliver({"[SOURCE: Set email ]"});
    };
    // The single queued answer is taken by the single prompt.
    answers = {"ops@example.com"};

    // This report, with no blanks around "Set email", is what opens the prompt.
    Deliver({"[SOURCE:Set email]"});

    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0].caption, "Unique Email Address");
    EXPECT_EQ(prompts[0].prompt, "Enter Your email address for this account:");
    // The service's "no code yet" is not offered as an address.
    EXPECT_EQ(prompts[0].defaultText, "");
    // Polling was stopped while the prompt was open and is running again once it closed.
    EXPECT_FALSE(timerActiveInPrompt);
    EXPECT_TRUE(form->Model().Polling());
    // The nested report updated the label while the prompt was open, yet the answer shown
    // afterwards is the one the operator typed.
    EXPECT_EQ(Read(*form, "labAccessCode"), "ops@example.com");
    // Exactly one line goes out: the answer after "$SET CODE ".
    EXPECT_EQ(SentLines(), QStringList({"$SET CODE ops@example.com"}));
}

// Cancelling sends nothing; the prompt asks again at the next report of the
// missing code.
TEST_F(AccessCodeTest, CancelledAutomaticPromptSendsNothingAndAsksAgain)
{
    WaitConnected();

    // Nothing is queued in answers, and this test takes that prompt as cancelled.
    Deliver({"[SOURCE:Set email]"});
    EXPECT_EQ(SentLines(), QStringList());
    // Polling resumes after a cancel just as after an answer.
    EXPECT_TRUE(form->Model().Polling());
    Deliver({"[SOURCE:Set email]"});

    // The second identical report opens the prompt again: one prompt per report while the code is
    // missing.
    EXPECT_EQ(prompts.size(), 2);
    EXPECT_EQ(SentLines(), QStringList());
    // After a cancel the label keeps the service's own text.
    EXPECT_EQ(Read(*form, "labAccessCode"), "Set email");
}

// Right after connecting the label holds "waiting..."; neither it nor any
// other placeholder, an empty text or a cancelled prompt becomes the code.
TEST_F(AccessCodeTest, OperatorPromptSendsNoPlaceholderAndNothingOnCancel)
{
    WaitConnected();
    // The first poll sends "$CODE" and "$STATUS". Reading them here leaves the final SentLines
    // check to see only what the six prompts sent.
    Tick();
    ASSERT_EQ(SentLines(), QStringList({"$CODE", "$STATUS"}));
    // Six answers that must each be refused: a null string, an empty string, blanks only, and
    // three texts the label itself can show.
    answers = {QString(), "", "  ", "N/A", "waiting...", "Set email"};

    // Each double-click opens the operator prompt, which takes the next queued answer in order.
    for (int i = 0; i < 6; ++i)
        Act("labAccessCode", Gesture::DoubleClick);

    EXPECT_EQ(prompts.size(), 6);
    // The label's "waiting..." is not offered as the default text.
    EXPECT_EQ(prompts[0].defaultText, "");
    EXPECT_EQ(SentLines(), QStringList());
    // With every answer refused, the label still holds the text it had after connecting.
    EXPECT_EQ(Read(*form, "labAccessCode"), "waiting...");
}

// Closing the window while the automatic prompt is open (the real box, not
// the test's) ends the prompt and sends nothing.
TEST_F(AccessCodeTest, ClosingWhileAutomaticPromptIsOpenClosesTheWindow)
{
    WaitConnected();
    // The window is shown so the real prompt box has a visible window to be modal to.
    form->show();
    // Clearing the hook makes the form use its real prompt box, so the test's prompts list stays
    // empty.
    form->InputBox = nullptr;
    bool closed = false;
    // This timer fires from inside the box's own event loop, 200 ms in, and finds the box by its
    // object name.
    QTimer::singleShot(200, form.get(), [&] {
        const auto* box = form->findChild<QWidget*>("PromptBox");
        EXPECT_TRUE(box->isVisible());
        // Modal to the window: the console is not usable beside the prompt.
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        // close() reports whether the window accepted closing; the wait below depends on it.
        closed = form->close();
    });

    // Closing detaches the window from the connection, so the line is not
    // counted as handled: wait for the close instead.
    service.SendLine("[SOURCE:Set email]");
    // The wait ends on the close, not on a delivered-line count.
    ASSERT_TRUE(QTest::qWaitFor([&closed] { return closed; }, kWaitMs));

    EXPECT_EQ(prompts.size(), 0);
    EXPECT_FALSE(form->isVisible());
    // The service sees the connection end.
    EXPECT_TRUE(service.WaitForClientGone());
    // No code was sent at any point before the close.
    EXPECT_FALSE(service.Received().contains("$SET CODE"));
}

// There are three ways to open the operator prompt: double-click the code label, double-click
// Label2, or click btnCode. Each queued answer goes to the next prompt.
TEST_F(AccessCodeTest, OperatorPromptFromLabelsAndButton)
{
    WaitConnected();
    ShowConfiguration(false);
    // The third answer keeps its blanks, and is sent and shown unchanged, hence the two spaces
    // after "CODE".
    answers = {"a@example.com", "b@example.com", " c@example.com "};

    QTest::mouseDClick(Find<TLabel>(*form, "labAccessCode"), Qt::LeftButton);
    QTest::mouseDClick(Find<TLabel>(*form, "Label2"), Qt::LeftButton);
    QTest::mouseClick(Find<QPushButton>(*form, "btnCode"), Qt::LeftButton);

    EXPECT_EQ(SentLines(),
              QStringList({"$SET CODE a@example.com", "$SET CODE b@example.com", "$SET CODE  c@example.com "}));
    EXPECT_EQ(prompts.size(), 3);
    // Each prompt offers the code the previous one set.
    EXPECT_EQ(prompts[1].defaultText, "a@example.com");
    EXPECT_EQ(Read(*form, "labAccessCode"), " c@example.com ");
}

using HostileLinesTest = ConsoleTest;

TEST_F(HostileLinesTest, OverlongAndRandomLinesLeaveTheConsoleWorking)
{
    WaitConnected();
    // A single line of 200000 '[' bytes.
    service.Send(QByteArray(200000, '[') + "\r\n");
    // The fixed seed gives the same 200 random lines on every run.
    QRandomGenerator random(41);
    for (int line = 0; line < 200; ++line) {
        QByteArray bytes;
        // Each line has 0 to 599 bytes of any value. CR-LF pairs are removed so the line's own
        // terminator ends it, and the leading '[' makes it look like a report.
        for (int i = random.bounded(600); i > 0; --i)
            bytes += static_cast<char>(random.bounded(256));
        service.Send("[" + bytes.replace("\r\n", "") + "\r\n");
    }
    // A Server report with nested brackets and no usable port.
    service.SendLine("[Server[1] - [Server[:]]");
    // An access-code report with nothing after the colon.
    service.SendLine("[SOURCE:");
    // The last line is well formed. Waiting for its effect shows that all earlier lines were
    // handled and that the connection still works.
    service.SendLine("[SOURCE:done]");

    ASSERT_TRUE(QTest::qWaitFor([this] { return Read(*form, "labAccessCode") == "done"; }, kWaitMs));
    // The label never exceeds 65536 characters, even after the 200000-byte line.
    EXPECT_LE(Find<TLabel>(*form, "labCommand")->text().size(), 65536);
    // The malformed Server reports add at most one entry to the address list.
    EXPECT_LE(Find<TComboBox>(*form, "cbxInputAddr")->count(), 2);
}

}  // namespace
}  // namespace qel::console::test
