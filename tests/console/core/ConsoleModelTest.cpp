// The console model without any window: the poll by the clock, the prompt
// decisions, what each report and each operator action changes and sends.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "console/core/ConsoleModel.h"
#include "tests/console/core/FakePlatform.h"
#include "tests/console/core/TrialTable.h"

namespace qel::console::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

NetworkInterface Loopback()
{
    return {{127, 0, 0, 1}, {255, 0, 0, 0}, {}, true, false, true};
}

class ConsoleModelTest : public ::testing::Test {
protected:
    ConsoleModelTest()
        : model({command, probe, service, clock.Function(), [] { return Interfaces({{Loopback()}}); }},
                {[this] { ++changes; }, [this](const ViewRequest& request) { Record(request); }},
                Settings())
    {
    }

    static ConsoleModel::Settings Settings()
    {
        ConsoleModel::Settings settings;
        settings.version = "1.0.0.41";
        return settings;
    }

    void Record(const ViewRequest& request)
    {
        if (const auto* ask = std::get_if<AskText>(&request)) {
            requests.push_back("ask " + ask->caption + " | " + ask->label + " | " + ask->defaultText);
            if (!answerAtOnce)
                return;
            std::optional<std::string> answer;
            if (!answers.empty()) {
                answer = answers.front();
                answers.erase(answers.begin());
            }
            model.Answer(ask->prompt, answer);
        } else if (const auto* message = std::get_if<ShowMessage>(&request)) {
            requests.push_back("message " + message->text);
        } else if (const auto* size = std::get_if<ResizeWindow>(&request)) {
            requests.push_back("size " + std::to_string(size->width) + "x" + std::to_string(size->height) +
                               (size->growOnly ? " grow" : "") + (size->fixed ? " fixed" : ""));
        }
    }

    std::vector<std::string> TakeRequests() { return std::exchange(requests, {}); }

    // Started and connected, the opening lines and requests taken.
    void StartConnected()
    {
        model.Start();
        command.Accept();
        command.Sent();
        TakeRequests();
    }

    void Receive(std::initializer_list<const char*> lines)
    {
        for (const char* line : lines)
            command.Receive(line);
    }

    // Moves the clock on and lets the model act on it.
    void Wait(Clock::duration duration)
    {
        clock.now += duration;
        model.Advance();
    }

    const ItemView& Item(ItemId id) const { return model.Item(id); }

    FakeConnection command;
    FakeConnection probe;
    FakeServiceControl service;
    FakeClock clock;
    ConsoleModel model;
    int changes = 0;
    std::vector<std::string> requests;
    // Prompts are answered as they come, with these texts (none: cancelled).
    bool answerAtOnce = true;
    std::vector<std::optional<std::string>> answers;
};

TEST_F(ConsoleModelTest, StartsCompactAndConnects)
{
    model.Start();

    EXPECT_EQ(TakeRequests(), Lines({"size 160x0 fixed"}));
    EXPECT_EQ(command.attempts, Lines({"localhost:45000"}));
    EXPECT_EQ(model.Title(), "Corvane Console v1.0.0.41");
    EXPECT_EQ(model.RestartCaption(), "Restart");
    EXPECT_FALSE(model.ButtonsEnabled());
    EXPECT_TRUE(model.FieldsEnabled());
    EXPECT_EQ(Item(ItemId::Service).lamp, Lamp::White);
    EXPECT_FALSE(Item(ItemId::InputServer).lampShown);
    EXPECT_EQ(model.Message(), "");

    command.Accept();
    EXPECT_EQ(command.Sent(), Lines({"$SETTINGS", "$STATUS"}));
    EXPECT_EQ(model.RestartCaption(), "Stop");
    EXPECT_TRUE(model.ButtonsEnabled());
}

// The poll comes from the clock: every second, "$CODE" once while the code is
// unknown, the lamps a step towards red.
TEST_F(ConsoleModelTest, PollEverySecondByTheClock)
{
    StartConnected();
    Wait(999ms);
    EXPECT_EQ(command.Sent(), Lines());

    Wait(1ms);
    EXPECT_EQ(command.Sent(), Lines({"$CODE", "$STATUS"}));
    EXPECT_EQ(model.AccessCodeText(), "waiting...");
    EXPECT_EQ(Item(ItemId::Service).lamp, Lamp::Lime);
    EXPECT_TRUE(Item(ItemId::InputClient).lampShown);
    EXPECT_EQ(Item(ItemId::InputClient).lamp, Lamp::Red);
    EXPECT_FALSE(Item(ItemId::InputServer).lampShown);
    EXPECT_EQ(model.NextDeadline(), clock.now + 1s);

    Wait(1s);
    EXPECT_EQ(command.Sent(), Lines({"$STATUS"}));
}

// Lime turns green at a tick and red at the next; a report in between turns
// it lime again.
TEST_F(ConsoleModelTest, LampsFollowReportsAndTicks)
{
    StartConnected();
    const char* receiving = "[InputClient Receiving from 10.0.0.5:50000]";
    std::vector<Lamp> seen;
    for (bool report : {true, false, true, false, false, false}) {
        if (report)
            Receive({receiving});
        seen.push_back(Item(ItemId::InputClient).lamp);
        model.Tick();
        seen.push_back(Item(ItemId::InputClient).lamp);
    }
    using enum Lamp;
    EXPECT_EQ(seen, std::vector<Lamp>({Lime, Green, Green, Red, Lime, Green, Green, Red, Red, Red, Red, Red}));
}

struct StoppedCase {
    const char* name;
    CloseReason reason;
    std::string message;
};

class StoppedTest : public ConsoleModelTest, public ::testing::WithParamInterface<StoppedCase> {};

// Not connected, a tick shows the service stopped, says why, and tries again
// once the attempt has ended.
TEST_P(StoppedTest, TickShowsStoppedAndRetries)
{
    model.Start();
    command.Refuse(GetParam().reason);
    EXPECT_EQ(model.RestartCaption(), "Start");
    EXPECT_FALSE(model.FieldsEnabled());
    EXPECT_EQ(model.Message(), "");

    model.Tick();

    EXPECT_EQ(Item(ItemId::Service).lamp, Lamp::Red);
    for (ItemId id : {ItemId::InputClient, ItemId::InputServer, ItemId::OutputClient, ItemId::OutputServer})
        EXPECT_FALSE(Item(id).lampShown);
    EXPECT_EQ(model.Message(), GetParam().message);
    EXPECT_EQ(command.attempts, Lines({"localhost:45000", "localhost:45000"}));
    // Still connecting: no second attempt.
    model.Tick();
    EXPECT_EQ(command.attempts.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, StoppedTest,
    ::testing::Values(StoppedCase{"Refused", {CloseReason::Refused, "connection refused"},
                                  "Service stopped. Click Circle to Start Service."},
                      StoppedCase{"Dropped", {CloseReason::Closed, ""},
                                  "Service stopped. Click Circle to Start Service."},
                      StoppedCase{"HostNotFound", {CloseReason::Failed, "host not found"},
                                  "Service not reachable (host not found). Click Circle to Start Service."},
                      StoppedCase{"TimedOut", {CloseReason::Failed, "timed out"},
                                  "Service not reachable (timed out). Click Circle to Start Service."}),
    CaseName<StoppedCase>);

// A connection the service closes before its first line turned this user
// away; one it closes later is a service that stopped.
TEST_F(ConsoleModelTest, ClosedBeforeTheFirstLineSaysTheUserWasTurnedAway)
{
    model.Start();
    command.Accept();
    command.Drop();
    model.Tick();
    EXPECT_EQ(Item(ItemId::Service).lamp, Lamp::Red);
    EXPECT_EQ(model.Message(), "Service turned this user away (not in group qelcorvane?).");

    command.Accept();
    Receive({"Qel Corvane Command Port"});
    command.Drop();
    model.Tick();
    EXPECT_EQ(model.Message(), "Service stopped. Click Circle to Start Service.");
}

// The automatic prompt: opened by the service's "no code yet", with the poll
// paused; a second report meanwhile opens no second prompt; the poll goes on
// one full interval after the answer.
TEST_F(ConsoleModelTest, SetEmailOpensOnePromptWithThePollPaused)
{
    StartConnected();
    answerAtOnce = false;

    Receive({"[SOURCE:Set email]"});
    EXPECT_EQ(TakeRequests(), Lines({"ask Unique Email Address | Enter Your email address for this account: | "}));
    EXPECT_EQ(Item(ItemId::Service).status, "[SOURCE:Set email]");
    EXPECT_FALSE(model.Polling());
    Wait(5s);
    Receive({"[SOURCE: Set email ]"});
    EXPECT_EQ(TakeRequests(), Lines());
    EXPECT_EQ(command.Sent(), Lines());

    model.Answer(Prompt::AccessCode, "ops@example.com");
    EXPECT_EQ(command.Sent(), Lines({"$SET CODE ops@example.com"}));
    EXPECT_EQ(model.AccessCodeText(), "ops@example.com");
    Wait(999ms);
    EXPECT_EQ(command.Sent(), Lines());
    Wait(1ms);
    EXPECT_EQ(command.Sent(), Lines({"$STATUS"}));
}

struct AnswerCase {
    const char* name;
    std::optional<std::string> answer;
    Lines sent;
};

class AnswerTest : public ConsoleModelTest, public ::testing::WithParamInterface<AnswerCase> {};

// Only a real address goes out: nothing when cancelled, never a placeholder.
TEST_P(AnswerTest, OperatorPromptSendsOnlyARealAddress)
{
    StartConnected();
    model.Tick();
    command.Sent();
    answers = {GetParam().answer};

    model.UseTool(Tool::Code);

    EXPECT_EQ(TakeRequests(), Lines({"ask Unique Email Address | Enter Your email address for this account: | "}));
    EXPECT_EQ(command.Sent(), GetParam().sent);
    EXPECT_EQ(model.AccessCodeText(), GetParam().sent.empty() ? "waiting..." : GetParam().answer.value());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{"Cancelled", std::nullopt, {}}, AnswerCase{"Empty", "", {}},
                      AnswerCase{"Blanks", "  ", {}}, AnswerCase{"NotApplicable", "N/A", {}},
                      AnswerCase{"Waiting", "waiting...", {}}, AnswerCase{"SetEmail", "Set email", {}},
                      AnswerCase{"Untrimmed", " c@example.com ", {"$SET CODE  c@example.com "}}),
    CaseName<AnswerCase>);

TEST_F(ConsoleModelTest, CodeWithoutConnectionTellsInsteadOfAsking)
{
    model.Start();
    TakeRequests();

    model.AskAccessCode();

    EXPECT_EQ(TakeRequests(), Lines({"message Not connected to the service: the access code can be set only while "
                                     "the console is connected."}));
}

TEST_F(ConsoleModelTest, KnownCodeIsTheDefaultAndCancelAsksAgainAtTheNextReport)
{
    StartConnected();
    Receive({"[SOURCE:ops]"});
    model.AskAccessCode();
    EXPECT_EQ(TakeRequests(), Lines({"ask Unique Email Address | Enter Your email address for this account: | ops"}));

    Receive({"[SOURCE:Set email]", "[SOURCE:Set email]"});
    EXPECT_EQ(TakeRequests().size(), 2u);
    EXPECT_EQ(command.Sent(), Lines());
}

// What reports change beyond their labels.
TEST_F(ConsoleModelTest, FoundServersFillTheListsAndTheCaptionOnly)
{
    StartConnected();
    Receive({"[CommandSocket Listening - localhost:45000 - 1 connections.]", "[Server[2] - 10.0.0.7:50000]",
             "[Server[0] - 10.0.0.8:50003]", "[Server[x] - 10.0.0.9:1]", "[Server[256] - 10.0.0.9:1]"});

    using Found = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(model.FoundServers(), Found({{"10.0.0.8", "50003"}, {}, {"10.0.0.7", "50000"}}));
    EXPECT_EQ(model.Title(), "[Server[256] - 10.0.0.9:1]");
    EXPECT_EQ(Item(ItemId::Service).status, "[CommandSocket Listening - localhost:45000 - 1 connections.]");
    EXPECT_EQ(Item(ItemId::InputClient).address, "localhost");

    model.ChooseFoundServer(2);
    EXPECT_EQ(Item(ItemId::InputClient).address, "10.0.0.7");
    EXPECT_EQ(Item(ItemId::InputClient).port, "50000");
    EXPECT_EQ(model.FoundSelected(), 2);
    model.EditField(ItemId::InputClient, ConsoleModel::Field::Address, "10.0.0.79");
    EXPECT_EQ(model.FoundSelected(), -1);
}

TEST_F(ConsoleModelTest, ItemReportsSetLampsButtonsAndFields)
{
    StartConnected();
    Receive({"[InputServer Disabled.]", "[InputClient Closed and Disabled.]", "[OutputServer Listening - x]",
             "[InputServer Set to:0.0.0.0:50001 - 0 connections.]", "[RefreshRequest Enabled.",
             "[ActivityLog Set to: TRUE]"});

    EXPECT_FALSE(Item(ItemId::InputServer).lampShown);
    EXPECT_EQ(Item(ItemId::InputServer).lamp, Lamp::Red);
    EXPECT_EQ(model.DisableCaption(ItemId::InputServer), "Enable");
    EXPECT_EQ(model.DisableCaption(ItemId::InputClient), "Enable");
    EXPECT_EQ(Item(ItemId::InputClient).lamp, Lamp::White);
    EXPECT_TRUE(Item(ItemId::OutputServer).lampShown);
    EXPECT_EQ(Item(ItemId::OutputServer).lamp, Lamp::Lime);
    EXPECT_EQ(Item(ItemId::InputServer).port, "50001");
    EXPECT_EQ(Item(ItemId::InputServer).status, "[InputServer Set to:0.0.0.0:50001 - 0 connections.]");
    EXPECT_TRUE(model.Switch(SwitchId::RefreshRequest).on);
    EXPECT_EQ(Item(ItemId::Service).status, "[RefreshRequest Enabled.");
    EXPECT_EQ(model.Switch(SwitchId::ActivityLog).line, "[ActivityLog Set to: TRUE]");
    // No report is answered.
    EXPECT_EQ(command.Sent(), Lines());
}

// Both views show a report line as the model holds it: a control character
// that a peer put into it (the upstream's redirect target, an access code) is
// shown escaped, a C1 control as a C0 one.
TEST_F(ConsoleModelTest, ReportLinesAreShownWithTheirControlCharactersEscaped)
{
    StartConnected();
    Receive({"[SOURCE:a\xC2\x9D\x1B[2Jb]", "[OutputClient Set to:host\xC2\x81\r:51000]"});
    EXPECT_EQ(Item(ItemId::Service).status, "[SOURCE:a\\x9D\\x1B[2Jb]");
    EXPECT_EQ(Item(ItemId::OutputClient).status, "[OutputClient Set to:host\\x81\\x0D:51000]");
    EXPECT_EQ(Item(ItemId::OutputClient).address, "host\\x81\\x0D");
}

struct ActionCase {
    const char* name;
    Lines reports;
    std::function<void(ConsoleModel&)> act;
    Lines sent;
};

class ActionTest : public ConsoleModelTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTest, ActionSendsItsLinesOnlyWhileConnected)
{
    StartConnected();
    for (const std::string& line : GetParam().reports)
        command.Receive(line);
    model.EditField(ItemId::InputClient, ConsoleModel::Field::Address, " 10.0.0.5 ");
    model.EditField(ItemId::InputServer, ConsoleModel::Field::Port, "50001");

    GetParam().act(model);
    EXPECT_EQ(command.Sent(), GetParam().sent);

    command.Drop();
    GetParam().act(model);
    EXPECT_EQ(command.Sent(), Lines());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ActionTest,
    ::testing::Values(
        ActionCase{"SetInput", {}, [](ConsoleModel& m) { m.SetItem(ItemId::InputClient); },
                   {"$SET INPUT 10.0.0.5 50000", "$SETTINGS"}},
        ActionCase{"SetInputServer", {}, [](ConsoleModel& m) { m.SetItem(ItemId::InputServer); },
                   {"$SET INPUTSERVER localhost 50001", "$SETTINGS"}},
        ActionCase{"SetOutputServerEmptyPort", {}, [](ConsoleModel& m) { m.SetItem(ItemId::OutputServer); },
                   {"$SET OUTPUTSERVER localhost "}},
        ActionCase{"DisableInput", {}, [](ConsoleModel& m) { m.DisableItem(ItemId::InputClient); },
                   {"$DISABLE INPUT"}},
        ActionCase{"EnableInputSetsAgain", {"[InputClient Closed and Disabled.]"},
                   [](ConsoleModel& m) { m.DisableItem(ItemId::InputClient); },
                   {"$SET INPUT 10.0.0.5 50000", "$SETTINGS"}},
        ActionCase{"EnableOutputServer", {"[OutputServer Closed.]"},
                   [](ConsoleModel& m) { m.DisableItem(ItemId::OutputServer); }, {"$SET OUTPUTSERVER localhost "}},
        ActionCase{"ActivityLogOff", {"[ActivityLog Set to: TRUE]"},
                   [](ConsoleModel& m) { m.ToggleSwitch(SwitchId::ActivityLog); },
                   {"$DISABLE ACTIVITYLOG", "$SETTINGS", "$STATUS"}},
        ActionCase{"InputLogNotApplicableIsOff", {}, [](ConsoleModel& m) { m.ToggleSwitch(SwitchId::InputLog); },
                   {"$ENABLE INPUTLOG", "$SETTINGS", "$STATUS"}},
        ActionCase{"Refresh", {}, [](ConsoleModel& m) { m.ToggleSwitch(SwitchId::RefreshRequest); },
                   {"$TOGGLEREFRESH"}},
        ActionCase{"Reload", {}, [](ConsoleModel& m) { m.UseTool(Tool::Reload); }, {"$RELOAD", "$SETTINGS"}},
        ActionCase{"OutputLampDoesNothing", {}, [](ConsoleModel& m) { m.PressLamp(ItemId::OutputClient, true); },
                   {}}),
    CaseName<ActionCase>);

// The refresh box starts checked and flips its own mark on every click; only
// a click on a connection sends.
TEST_F(ConsoleModelTest, RefreshBoxStartsCheckedAndFlipsOnEveryClick)
{
    EXPECT_TRUE(model.Switch(SwitchId::RefreshRequest).on);
    StartConnected();
    model.ToggleSwitch(SwitchId::RefreshRequest);
    EXPECT_FALSE(model.Switch(SwitchId::RefreshRequest).on);
    EXPECT_EQ(command.Sent(), Lines({"$TOGGLEREFRESH"}));
    command.Drop();
    model.ToggleSwitch(SwitchId::RefreshRequest);
    EXPECT_TRUE(model.Switch(SwitchId::RefreshRequest).on);
    EXPECT_EQ(command.Sent(), Lines());
}

// Ctrl and a press on the input lamp: two prompts, then the set; a cancelled
// prompt leaves its field, and without a connection nothing is sent.
TEST_F(ConsoleModelTest, CtrlPressOnInputLampAsksAddressThenPort)
{
    StartConnected();
    model.PressLamp(ItemId::InputClient, false);
    EXPECT_EQ(TakeRequests(), Lines());
    answers = {"10.0.0.5", std::nullopt};

    model.PressLamp(ItemId::InputClient, true);

    EXPECT_EQ(TakeRequests(), Lines({"ask Stream Server Configuration | IP Address for Vorlund | localhost",
                                     "ask Stream Server Configuration | Tivra Scoreboard Port (default 50000) | 50000"}));
    EXPECT_EQ(command.Sent(), Lines({"$SET INPUT 10.0.0.5 50000", "$SETTINGS"}));
}

struct LayoutCase {
    const char* name;
    bool advanced;
    Lines reports;
    std::string size;
    std::vector<bool> rows;  // per item, in table order
};

class LayoutTest : public ConsoleModelTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, ConfigurationSizeFollowsAdvancedAndServerLamps)
{
    StartConnected();
    for (const std::string& line : GetParam().reports)
        command.Receive(line);
    if (GetParam().advanced)
        model.ToggleAdvanced();
    EXPECT_EQ(TakeRequests(), Lines());

    model.ToggleConfiguration();

    EXPECT_EQ(TakeRequests(), Lines({GetParam().size}));
    std::vector<bool> rows;
    for (const ItemRow& row : kItems)
        rows.push_back(Item(row.id).rowShown);
    EXPECT_EQ(rows, GetParam().rows);
    EXPECT_TRUE(Item(ItemId::OutputClient).statusShown);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(
        LayoutCase{"Plain", false, {}, "size 640x280", {true, true, false, false, false}},
        LayoutCase{"Advanced", true, {}, "size 640x335", {true, true, true, false, true}},
        LayoutCase{"InputServer", false, {"[InputServer Listening - x]"}, "size 640x287",
                   {true, true, true, false, false}},
        LayoutCase{"OutputServer", false, {"[OutputServer Listening - x]"}, "size 640x335",
                   {true, true, false, false, true}}),
    CaseName<LayoutCase>);

TEST_F(ConsoleModelTest, AdvancedRefreshesRowsAndNeverShrinks)
{
    StartConnected();
    Receive({"[InputServer Listening - x]"});
    model.ToggleAdvanced();
    model.ToggleConfiguration();
    EXPECT_EQ(TakeRequests(), Lines({"size 640x335"}));

    model.ToggleAdvanced();
    EXPECT_EQ(TakeRequests(), Lines({"size 0x287 grow"}));
    EXPECT_TRUE(Item(ItemId::InputServer).rowShown);
    EXPECT_FALSE(Item(ItemId::OutputServer).rowShown);

    model.ToggleConfiguration();
    EXPECT_EQ(TakeRequests(), Lines({"size 160x0 fixed"}));
    EXPECT_FALSE(Item(ItemId::InputClient).rowShown);
    EXPECT_FALSE(Item(ItemId::Service).statusShown);
}

// A red lamp starts the service with any press; a working one needs Ctrl
// and then stops it. Only a failure is told, until the service comes or goes.
TEST_F(ConsoleModelTest, ServiceLampStartsAndStopsTheService)
{
    model.Start();
    command.Refuse();
    model.Tick();
    model.PressLamp(ItemId::Service, false);
    EXPECT_EQ(model.Message(), "Starting the service ...");
    model.PressLamp(ItemId::Service, false);
    service.Finish("not authorised");
    EXPECT_EQ(model.Message(), "Could not start the service: not authorised.");

    command.Accept();
    model.Tick();
    EXPECT_EQ(model.Message(), "");
    model.PressLamp(ItemId::Service, false);
    model.PressLamp(ItemId::Service, true);
    service.Finish("");

    using Action = IServiceControl::Action;
    EXPECT_EQ(service.runs, std::vector<Action>({Action::Start, Action::Stop}));
    EXPECT_EQ(model.Message(), "");
}

// The service answers "$SERVERS" only when its scan has ended: "No feed
// found." not before the scan of loopback (3 probes of 5 s, one sweep of
// 10 s, 5 s for the answer) can have ended; a found server ends the wait.
TEST_F(ConsoleModelTest, ServiceSearchWaitsForWhatTheScanCovers)
{
    StartConnected();
    model.UseTool(Tool::FindServers);
    EXPECT_EQ(command.Sent(), Lines({"$SERVERS"}));
    EXPECT_EQ(Item(ItemId::Service).status, "Searching for feed servers ...");

    Wait(29s);
    EXPECT_EQ(Item(ItemId::Service).status, "Searching for feed servers ...");
    Wait(1s);
    EXPECT_EQ(Item(ItemId::Service).status, "No feed found.");

    // The answer ends the search: labCommand shows the service's lines.
    model.UseTool(Tool::FindServers);
    Receive({"[Server[0] - 127.0.0.1:50000]"});
    Wait(60s);
    EXPECT_EQ(Item(ItemId::Service).status, "N/A");
    EXPECT_EQ(TakeRequests(), Lines());
}

// The search's words hold labCommand against the service's lines while it
// runs, and its outcome until the operator acts; then the last line shows.
TEST_F(ConsoleModelTest, SearchWordsStayUntilTheOperatorActs)
{
    StartConnected();
    model.UseTool(Tool::FindServers);
    Receive({"[UNKNOWN Command: $X]"});
    EXPECT_EQ(Item(ItemId::Service).status, "Searching for feed servers ...");
    Wait(30s);
    Receive({"[UNKNOWN Command: $Y]"});
    EXPECT_EQ(Item(ItemId::Service).status, "No feed found.");
    model.Tick();
    EXPECT_EQ(Item(ItemId::Service).status, "No feed found.");

    model.ToggleAdvanced();
    EXPECT_EQ(Item(ItemId::Service).status, "[UNKNOWN Command: $Y]");
}

// Which gesture on which control does what, for every view: the lines it
// sends on a connection, the prompts and boxes it asks for, the service
// command it runs. A label answers a double click, a button or check box a
// click, a lamp the mouse button going down.
struct GestureCase {
    const char* name;
    const char* control;
    Gesture gesture;
    Lines sent;
    Lines requests;
    std::vector<IServiceControl::Action> runs;
};

class GestureTest : public ConsoleModelTest, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(GestureTest, DoesWhatTheControlMeans)
{
    const GestureCase& c = GetParam();
    StartConnected();
    answerAtOnce = false;
    const ControlSpec* control = FindControl(c.control);
    ASSERT_NE(control, nullptr) << c.control;

    model.Act(*control, c.gesture);

    EXPECT_EQ(command.Sent(), c.sent);
    EXPECT_EQ(TakeRequests(), c.requests);
    EXPECT_EQ(service.runs, c.runs);
}

constexpr char kAskCode[] = "ask Unique Email Address | Enter Your email address for this account: | ";
constexpr char kAskAddress[] = "ask Stream Server Configuration | IP Address for Vorlund | localhost";

INSTANTIATE_TEST_SUITE_P(
    Gestures, GestureTest,
    ::testing::Values(
        GestureCase{"ServiceSetStopsTheService", "btnRestartService", Gesture::Click, {}, {},
                    {IServiceControl::Action::Stop}},
        GestureCase{"InputSetSends", "btnSetInput", Gesture::Click, {"$SET INPUT localhost 50000", "$SETTINGS"}, {}, {}},
        GestureCase{"DisableSends", "btnDisableInputServer", Gesture::Click, {"$DISABLE INPUTSERVER"}, {}, {}},
        GestureCase{"MessageDoubleClickTogglesTheInputLog", "labMessage", Gesture::DoubleClick,
                    {"$ENABLE INPUTLOG", "$SETTINGS", "$STATUS"}, {}, {}},
        GestureCase{"LogLabelDoubleClick", "labActivityLog", Gesture::DoubleClick,
                    {"$ENABLE ACTIVITYLOG", "$SETTINGS", "$STATUS"}, {}, {}},
        GestureCase{"LogLabelClickDoesNothing", "labActivityLog", Gesture::Click, {}, {}, {}},
        GestureCase{"RefreshBoxClick", "ckRequestRefresh", Gesture::Click, {"$TOGGLEREFRESH"}, {}, {}},
        GestureCase{"LampCaptionDoubleClickAsksForTheCode", "Label2", Gesture::DoubleClick, {}, {kAskCode}, {}},
        GestureCase{"AccessCodeDoubleClickAsksForTheCode", "labAccessCode", Gesture::DoubleClick, {}, {kAskCode}, {}},
        GestureCase{"CodeButtonAsksForTheCode", "btnCode", Gesture::Click, {}, {kAskCode}, {}},
        GestureCase{"ReloadButton", "btnReload", Gesture::Click, {"$RELOAD", "$SETTINGS"}, {}, {}},
        GestureCase{"FindServersButton", "btnFindServers", Gesture::Click, {"$SERVERS"}, {}, {}},
        GestureCase{"InputLampWithCtrlAsksForTheSource", "led_Input", Gesture::CtrlPress, {}, {kAskAddress}, {}},
        GestureCase{"InputLampWithoutCtrlDoesNothing", "led_Input", Gesture::Press, {}, {}, {}},
        GestureCase{"GreenServiceLampWithCtrlStops", "led_service", Gesture::CtrlPress, {}, {},
                    {IServiceControl::Action::Stop}},
        GestureCase{"OutputLampDoesNothing", "led_output", Gesture::CtrlPress, {}, {}, {}},
        GestureCase{"StatusLabelDoubleClickDoesNothing", "labCommand", Gesture::DoubleClick, {}, {}, {}},
        GestureCase{"FieldDoubleClickDoesNothing", "edtQelCorvanePort", Gesture::DoubleClick, {}, {}, {}}),
    CaseName<GestureCase>);

TEST_F(ConsoleModelTest, WhileConnectingFindServersDoesNothing)
{
    model.Start();
    TakeRequests();
    model.UseTool(Tool::FindServers);
    EXPECT_EQ(TakeRequests(), Lines());
    EXPECT_TRUE(probe.attempts.empty());
}

TEST_F(ConsoleModelTest, ClosingHandsOverQueuedLinesAndIgnoresLaterEvents)
{
    StartConnected();
    model.Close();
    EXPECT_EQ(command.closesWhenSent, 1);
    Receive({"[SOURCE:Set email]"});
    model.Tick();
    EXPECT_EQ(TakeRequests(), Lines());
    EXPECT_EQ(command.Sent(), Lines());
    EXPECT_EQ(model.NextDeadline(), std::nullopt);
}

// A model made from a trial table takes that table's rows: a service row
// without a Set button gives no caption (rather than a crash), the rows'
// field texts and lamps are the trial's, and an item the table leaves out
// keeps the real row.
TEST_F(ConsoleModelTest, TrialTableRowsAreTheModelsOwn)
{
    ConsoleModel::Settings settings = Settings();
    settings.items = TrialTable();
    ConsoleModel trial({command, probe, service, clock.Function(), [] { return Interfaces({{Loopback()}}); }},
                       {[] {}, [](const ViewRequest&) {}}, settings);
    trial.Start();

    EXPECT_EQ(trial.RestartCaption(), "");
    EXPECT_EQ(trial.Item(ItemId::InputClient).address, "localhost");
    EXPECT_EQ(trial.Item(ItemId::InputClient).port, "");
    EXPECT_EQ(std::string(trial.Row(ItemId::InputClient).lamp), "led_bare");
    EXPECT_EQ(&trial.Row(ItemId::OutputClient), &RowOf(ItemId::OutputClient));

    command.Accept();
    trial.Tick();
    EXPECT_EQ(trial.Item(ItemId::Service).lamp, Lamp::Lime);
    EXPECT_EQ(trial.Item(ItemId::InputClient).lamp, Lamp::Lime);
}

}  // namespace
}  // namespace qel::console::test
