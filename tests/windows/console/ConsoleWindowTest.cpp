// Qel_Command.exe as the operator and the service meet it: its layouts and
// controls, the poll and the lamps against a scripted service on the command
// port, the panel's commands, the access-code prompt, the pop-up menu, the
// service command through a stand-in for net, and the offline feed search.

#include <windows.h>

#include <commctrl.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "console/core/ItemTable.h"
#include "console/core/Controls.h"
#include "console/win/Qel_CommandConsoleWin.h"
#include "console/win/WideText.h"
#include "console/win/resource.h"
#include "tests/console/core/TrialTable.h"
#include "tests/windows/console/ConsoleDriver.h"

namespace qel::console::wintest {
namespace {

using console::ConsoleControls;
using console::ControlSpec;
using console::Role;

// The whole sentence the compact layout shows beside the service lamp when no service answers; it
// is compared exactly, so any change to the console's wording has to be made here as well.
constexpr char kStopped[] = "Service stopped. Click Circle to Start Service.";
// The command port the console connects to by default (the Configuration layout's port field shows
// "45000"). A Listener on it plays the service, and with none there, every poll finds no service.
constexpr int kServicePort = 45000;

// A temporary file for the stand-in net's log.
class NetLog {
public:
    NetLog()
    {
        wchar_t directory[MAX_PATH];
        GetTempPathW(MAX_PATH, directory);
        wchar_t file[MAX_PATH];
        GetTempFileNameW(directory, L"net", 0, file);
        path_ = file;
        DeleteFileW(path_.c_str());
    }
    ~NetLog() { DeleteFileW(path_.c_str()); }

    const std::wstring& Path() const { return path_; }
    std::string Text() const
    {
        std::ifstream file{std::filesystem::path(path_)};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The environment that makes the console run the stand-in for net.
    std::vector<std::wstring> Environment(int exitCode = 0) const
    {
        return {L"QEL_SERVICE_CONTROL=" + console::win::Wide(QEL_FAKE_NET_EXE), L"QEL_FAKE_NET_LOG=" + path_,
                L"QEL_FAKE_NET_EXIT=" + std::to_wstring(exitCode)};
    }

private:
    std::wstring path_;
};

// Fixture for the tests that start the console as a separate process and drive it through its
// window.
class ConsoleWindow : public ::testing::Test {
protected:
    // Waits for a dialog with that caption and returns it (nullptr if none).
    static HWND WaitForDialog(const ConsoleProcess& console, const std::wstring& caption)
    {
        HWND dialog = nullptr;
        // The condition stores each lookup as a side effect, so after the wait dialog holds the
        // handle that was found, or nullptr when the wait timed out.
        WaitFor([&] { return (dialog = console.Dialog(caption)) != nullptr; });
        return dialog;
    }
};

TEST_F(ConsoleWindow, CompactLayoutAtStartThenConfigurationAndAdvanced)
{
    ConsoleProcess console;

    EXPECT_EQ(console.Text(console.Window()), "Corvane Console v1.0.0.41");
    // The compact layout: a tool window of fixed size whose client area ends
    // at the bottom of the access code, with its own taskbar button.
    const LONG_PTR exStyle = GetWindowLongPtrW(console.Window(), GWL_EXSTYLE);
    const LONG_PTR style = GetWindowLongPtrW(console.Window(), GWL_STYLE);
    EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
    EXPECT_FALSE(style & WS_THICKFRAME);
    // 50 client pixels at 96 dpi; the DPI test checks the same 50 scaled by MulDiv.
    EXPECT_EQ(console.ClientSize().cy, 50);
    EXPECT_GE(console.OuterSize().cx, 160);
    EXPECT_EQ(console.Text("led_service"), "clWhite");
    for (const ControlSpec& spec : ConsoleControls()) {
        // The compact strip shows the lamps, their captions and the access code. The two server
        // lamps are exceptions: they stay hidden until the service reports those servers (see the
        // poll test).
        const bool strip = spec.role == Role::Lamp || spec.role == Role::LampCaption || spec.role == Role::AccessCode;
        const bool shown = strip && spec.name != "led_inputserver" && spec.name != "led_outputserver";
        EXPECT_EQ(console.Visible(spec.name.c_str()), shown) << spec.name;
    }

    // No service: the first tick paints the lamp red and says so beside it.
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clRed"; }));
    // labMessage appears only after the first tick has found no service, so the test waits for it
    // rather than checking it at once.
    ASSERT_TRUE(WaitFor([&] { return console.Visible("labMessage"); }));
    EXPECT_EQ(console.Text("labMessage"), kStopped);
    EXPECT_FALSE(console.Visible("led_Input"));
    // 30 places the message to the right of the service lamp, which starts at 8 and is 17 wide, so
    // it ends at 25.
    EXPECT_EQ(console.Place("labMessage").left, 30);
    // Widened so that the message is whole.
    EXPECT_GE(console.ClientSize().cx, console.Place("labMessage").right);
    console.Screenshot("compact-stopped");

    // Menu commands are posted and the layout changes asynchronously, so the wait covers both the
    // new field and the final outer height of 280.
    console.Menu(IDM_CONFIGURATION);
    ASSERT_TRUE(WaitFor([&] { return console.Visible("edtQelCorvaneAddress") && console.OuterSize().cy == 280; }));
    // In Configuration the window becomes a normal resizable window: it gains a thick frame, drops
    // the tool-window style and keeps its taskbar button.
    EXPECT_TRUE(GetWindowLongPtrW(console.Window(), GWL_STYLE) & WS_THICKFRAME);
    EXPECT_FALSE(GetWindowLongPtrW(console.Window(), GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(GetWindowLongPtrW(console.Window(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_GE(console.OuterSize().cx, 640);
    EXPECT_EQ(console.OuterSize().cy, 280);
    // Every control at its designed place (a row may move right where a
    // text needs more room), with its caption.
    for (const ControlSpec& spec : ConsoleControls()) {
        // Only the top must match exactly. The left may grow, and the message row's left is not
        // checked at all, since the compact layout puts it at 30.
        const RECT place = console.Place(spec.name.c_str());
        EXPECT_EQ(place.top, spec.place.top) << spec.name;
        if (spec.role != Role::Message) {
            EXPECT_GE(place.left, spec.place.left) << spec.name;
        }
        // The service's Set button is left out because its caption reflects the service state
        // (Start or Stop) rather than the table's text.
        if (spec.role == Role::Tool || spec.role == Role::FieldCaption || spec.role == Role::LampCaption ||
            (spec.role == Role::Set && spec.item != ItemId::Service)) {
            EXPECT_EQ(console.Text(spec.name.c_str()), spec.text) << spec.name;
        }
    }
    // The plain Configuration layout shows the service and input rows.
    for (const char* name : {"btnReload", "btnCode", "btnFindServers", "ckRequestRefresh", "labActivityLog",
                             "labInputLog", "edtQelCorvaneAddress", "edtQelCorvanePort", "btnRestartService",
                             "labCommand", "labInputAddr", "labInputPort", "cbxInputAddr", "cbxInputPort",
                             "btnSetInput", "btnDisableInput", "labInput", "labOutput"})
        EXPECT_TRUE(console.Visible(name)) << name;
    // The output and server rows stay hidden until Advanced is chosen or the service reports them.
    for (const char* name : {"edtOutputAddr", "edtOutputPort", "btnSetOutput", "btnDisableOutput", "edtInputServerIP",
                             "btnSetInputServer", "labInputServer", "edtOutputServerAddr", "btnSetOutputServer"})
        EXPECT_FALSE(console.Visible(name)) << name;
    EXPECT_EQ(console.Text("edtQelCorvaneAddress"), "localhost");
    EXPECT_EQ(console.Text("edtQelCorvanePort"), "45000");
    EXPECT_EQ(console.Text("cbxInputPort"), "50000");
    EXPECT_EQ(console.Text("btnRestartService"), "Start");
    // With no service connected, the input row's Set button is disabled.
    EXPECT_FALSE(console.Enabled("btnSetInput"));
    console.Screenshot("configuration-stopped");

    console.Menu(IDM_ADVANCED);
    // Advanced adds the server rows, raising the outer height from 280 to 335.
    ASSERT_TRUE(WaitFor([&] { return console.Visible("edtOutputServerAddr") && console.OuterSize().cy == 335; }));
    EXPECT_TRUE(console.Visible("edtInputServerIP"));
    EXPECT_FALSE(console.Visible("edtOutputAddr"));
    console.Screenshot("configuration-advanced");

    console.Menu(IDM_CONFIGURATION);
    // Choosing Configuration again toggles it off and restores the compact client height of 50.
    ASSERT_TRUE(WaitFor([&] { return !console.Visible("edtQelCorvaneAddress") && console.ClientSize().cy == 50; }));

    // Reads the extended style on every call, so WaitFor can watch the flag change.
    const auto topMost = [&] { return (GetWindowLongPtrW(console.Window(), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };
    EXPECT_FALSE(topMost());
    // IDM_STAYONTOP toggles the topmost flag. After the second toggle the flag is cleared again,
    // and the compact tool-window style survives both changes.
    console.Menu(IDM_STAYONTOP);
    EXPECT_TRUE(WaitFor(topMost));
    console.Menu(IDM_STAYONTOP);
    EXPECT_TRUE(WaitFor([&] { return !topMost(); }));
    EXPECT_TRUE(GetWindowLongPtrW(console.Window(), GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
}

TEST_F(ConsoleWindow, LoadsCommonControlsVersion6ThroughItsManifest)
{
    ConsoleProcess console;
    // Room for 512 module handles. EnumProcessModules reports the bytes used in size, and the loop
    // turns that into a count of handles.
    HMODULE modules[512];
    DWORD size = 0;
    ASSERT_TRUE(EnumProcessModules(console.Process(), modules, sizeof modules, &size));
    std::wstring comctl32;
    for (DWORD i = 0; i < size / sizeof(HMODULE); ++i) {
        wchar_t path[MAX_PATH] = L"";
        GetModuleFileNameExW(console.Process(), modules[i], path, MAX_PATH);
        std::wstring lower(path);
        // The path is lowercased so the suffix match ignores case; if several paths match, the
        // last one wins.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
        if (lower.ends_with(L"\\comctl32.dll"))
            comctl32 = lower;
    }
    // From the side-by-side store, where the manifest's dependency leads.
    EXPECT_NE(comctl32.find(L"winsxs"), std::wstring::npos) << console::win::Utf8(comctl32);
}

// One resource script: the icon, the manifest, the menu, the input box and
// the version record.
TEST(ConsoleResources, TheProgramCarriesItsResources)
{
    // Loading the program as a data file and image resource runs none of its code; only its
    // resources are read.
    const HMODULE program = LoadLibraryExW(console::win::Wide(QEL_COMMAND_EXE).c_str(), nullptr,
                                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr);
    EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(IDI_QEL_COMMAND), RT_GROUP_ICON), nullptr);
    // ID 1 is the standard resource ID for a program's manifest, and for the version record below.
    EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(1), RT_MANIFEST), nullptr);
    EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(IDM_POPUP), RT_MENU), nullptr);
    EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(IDD_INPUTBOX), RT_DIALOG), nullptr);
    EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
    // The menu's items, in their order.
    const HMENU menu = LoadMenuW(program, MAKEINTRESOURCEW(IDM_POPUP));
    ASSERT_NE(menu, nullptr);
    // The menu resource holds a single pop-up whose items are the pop-up menu's items. A
    // separator's string stays empty, which is the "" entry expected below.
    const HMENU popup = GetSubMenu(menu, 0);
    std::vector<std::string> items;
    for (int i = 0; i < GetMenuItemCount(popup); ++i) {
        wchar_t text[64] = L"";
        GetMenuStringW(popup, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        items.push_back(console::win::Utf8(text));
    }
    EXPECT_EQ(items, (std::vector<std::string>{form::kMenuConfiguration, form::kMenuStayOnTop, form::kMenuAdvanced, "",
                                               "Close"}));
    DestroyMenu(menu);
    FreeLibrary(program);
}

TEST_F(ConsoleWindow, PollAndLampsFollowTheService)
{
    // The listener is created before the console starts, so the console's first connection attempt
    // finds it.
    Listener service(kServicePort);
    ConsoleProcess console;

    // Each new connection starts with the settings and the status.
    ASSERT_TRUE(service.WaitForLine("$STATUS"));
    // A snapshot of the lines received so far; the first two lines must be the settings request
    // followed by the status request.
    const std::vector<std::string> first = service.Lines();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "$SETTINGS");
    EXPECT_EQ(first[1], "$STATUS");
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clLime"; }));
    EXPECT_TRUE(service.WaitForLine("$CODE"));
    EXPECT_EQ(console.Text("btnRestartService"), "Stop");
    EXPECT_FALSE(console.Visible("labMessage"));
    // Then one "$STATUS" a second.
    const int before = service.Count("$STATUS");
    // A condition that never holds turns WaitFor into a 2.5 s pause that keeps pumping messages.
    // At one poll per second, 2 or 3 polls fit in that window, depending on where the ticks fall.
    WaitFor([] { return false; }, 2500);
    const int polls = service.Count("$STATUS") - before;
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, 3);

    // Each report is one bracketed line. SOURCE fills the access-code label, and each client or
    // server report lights its own lamp.
    service.Send("[SOURCE:ops@example.com]");
    service.Send("[InputClient Receiving from 127.0.0.1:50000]");
    service.Send("[OutputClient Sending to 127.0.0.1:51000]");
    service.Send("[OutputServer Listening on 127.0.0.1:50001 - 0 connections.]");
    ASSERT_TRUE(WaitFor([&] { return console.Text("labAccessCode") == "ops@example.com"; }));
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_Input") == "clLime"; }));
    EXPECT_TRUE(console.Visible("led_Input"));
    EXPECT_TRUE(console.Visible("led_output"));
    ASSERT_TRUE(WaitFor([&] { return console.Visible("led_outputserver"); }));
    EXPECT_EQ(console.Text("led_outputserver"), "clLime");
    // No InputServer report was sent, so that lamp stays hidden.
    EXPECT_FALSE(console.Visible("led_inputserver"));
    console.Screenshot("compact-running");

    // No further reports: green at the next tick, red at the one after.
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_Input") == "clGreen"; }, 3000));
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_Input") == "clRed"; }, 3000));

    console.Menu(IDM_CONFIGURATION);
    service.Send("[InputClient Set to:10.0.0.5:50000]");
    service.Send("[ActivityLog Set to: TRUE]");
    // The combo box takes the address from the report, while labInput shows the whole report line.
    ASSERT_TRUE(WaitFor([&] { return console.Text("cbxInputAddr") == "10.0.0.5"; }));
    EXPECT_EQ(console.Text("labInput"), "[InputClient Set to:10.0.0.5:50000]");
    ASSERT_TRUE(WaitFor([&] { return console.Text("labActivityLog") == "[ActivityLog Set to: TRUE]"; }));
    EXPECT_TRUE(console.Enabled("btnSetInput"));
    // Unlike the stopped Configuration layout, the output-server row shows here, after the
    // service's OutputServer report.
    EXPECT_TRUE(console.Visible("edtOutputServerAddr"));
    console.Screenshot("configuration-running");

    // The service goes: the panel is disabled at once, the lamp red at the next tick.
    service.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return console.Text("btnRestartService") == "Start"; }));
    EXPECT_FALSE(console.Enabled("btnSetInput"));
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clRed"; }));
}

TEST_F(ConsoleWindow, SetInputSendsTheTrimmedFieldsThenAsksForTheSettings)
{
    Listener service(kServicePort);
    ConsoleProcess console;
    ASSERT_TRUE(service.WaitForLine("$STATUS"));
    console.Menu(IDM_CONFIGURATION);
    ASSERT_TRUE(WaitFor([&] { return console.Enabled("btnSetInput") && console.Visible("btnSetInput"); }));

    // Surrounding spaces are typed on purpose; the command sent must carry the trimmed values.
    console.Type("cbxInputAddr", " 10.0.0.5 ");
    console.Type("cbxInputPort", "50001 ");
    console.Click("btnSetInput");
    // The line after it, once it has come.
    std::string next;
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::string> lines = service.Lines();
        const auto set = std::find(lines.begin(), lines.end(), "$SET INPUT 10.0.0.5 50001");
        // Succeeds only once a line has also arrived after the SET, so next is always read from a
        // real line.
        if (set == lines.end() || set + 1 == lines.end())
            return false;
        next = *(set + 1);
        return true;
    }));
    EXPECT_EQ(next, "$SETTINGS");

    // Disable reads the report's mode: "Enable" sets the item again.
    console.Click("btnDisableInput");
    EXPECT_TRUE(service.WaitForLine("$DISABLE INPUT"));
    service.Send("[InputClient Closed and Disabled.]");
    ASSERT_TRUE(WaitFor([&] { return console.Text("btnDisableInput") == "Enable"; }));
    console.Click("btnDisableInput");
    // After the "Closed and Disabled" report the button reads Enable, and clicking it sends the
    // same SET with the same trimmed fields again, so the count reaches 2.
    EXPECT_TRUE(WaitFor([&] { return service.Count("$SET INPUT 10.0.0.5 50001") == 2; }));

    // Connected, the search is the service's.
    console.Click("btnFindServers");
    EXPECT_TRUE(service.WaitForLine("$SERVERS"));
    // While connected, the search is sent to the service as $SERVERS rather than run by the
    // console.
    EXPECT_EQ(console.Text("labCommand"), "Searching for feed servers ...");
}

TEST_F(ConsoleWindow, CtrlClickOnTheInputLampAsksForTheFeedAndSetsIt)
{
    Listener service(kServicePort);
    ConsoleProcess console;
    // The input lamp becomes visible only after the service has connected.
    ASSERT_TRUE(WaitFor([&] { return console.Visible("led_Input"); }));

    console.RealClick("led_Input", 1);
    // A 300 ms pause to make sure a plain left click opens no prompt.
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(console.Dialog(L"Stream Server Configuration"), nullptr);

    console.RealClick("led_Input", 1, true);
    HWND box = WaitForDialog(console, L"Stream Server Configuration");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(console.Text(GetDlgItem(box, IDC_PROMPT)), "IP Address for Vorlund");
    EXPECT_EQ(console.Text(GetDlgItem(box, IDC_INPUT)), "localhost");
    console.Type(GetDlgItem(box, IDC_INPUT), "10.0.0.9");
    // Posted rather than sent, so the test thread is not held inside the dialog's modal loop.
    PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] {
        // Both prompts share a caption, so the prompt text is what tells the second one from the
        // first.
        const HWND next = console.Dialog(L"Stream Server Configuration");
        return next != nullptr && console.Text(GetDlgItem(next, IDC_PROMPT)) == "Tivra Scoreboard Port (default 50000)";
    }));
    box = console.Dialog(L"Stream Server Configuration");
    // OK leaves the port field's default, so the command carries 50000.
    PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    EXPECT_TRUE(service.WaitForLine("$SET INPUT 10.0.0.9 50000"));
}

TEST_F(ConsoleWindow, AccessCodePromptSendsTheTypedCodeAndNeverAPlaceholder)
{
    Listener service(kServicePort);
    ConsoleProcess console;
    ASSERT_TRUE(service.WaitForLine("$STATUS"));

    // "Set email" is the service's placeholder for an account with no code, and it opens the
    // prompt.
    service.Send("[SOURCE:Set email]");
    HWND prompt = WaitForDialog(console, L"Unique Email Address");
    ASSERT_NE(prompt, nullptr);
    // Modal: the window waits for the box.
    EXPECT_FALSE(IsWindowEnabled(console.Window()));
    EXPECT_EQ(console.Text(GetDlgItem(prompt, IDC_PROMPT)), "Enter Your email address for this account:");
    // The placeholder is never put into the field; the field starts empty.
    EXPECT_EQ(console.Text(GetDlgItem(prompt, IDC_INPUT)), "");
    console.ScreenshotOf("access-code-prompt", prompt);
    // Cancel closes the prompt without sending a code.
    PostMessageW(GetDlgItem(prompt, IDCANCEL), BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return console.Dialog(L"Unique Email Address") == nullptr; }));

    service.Send("[SOURCE:Set email]");
    prompt = WaitForDialog(console, L"Unique Email Address");
    ASSERT_NE(prompt, nullptr);
    // The protocol is in the ANSI code page (1252 here), both ways.
    console.Type(GetDlgItem(prompt, IDC_INPUT), "jos\u00e9@example.com");
    PostMessageW(GetDlgItem(prompt, IDOK), BM_CLICK, 0, 0);
    ASSERT_TRUE(service.WaitForLine("$SET CODE jos\xe9@example.com"));
    // Every SET CODE line carries the typed code, so the cancelled prompt sent none and no
    // placeholder was ever sent.
    for (const std::string& line : service.Lines())
        if (line.starts_with("$SET CODE")) {
            EXPECT_EQ(line, "$SET CODE jos\xe9@example.com");
        }
    EXPECT_TRUE(IsWindowEnabled(console.Window()));
    // The reply comes back in the same code page, and the label must show it as é again.
    service.Send("[SOURCE:jos\xe9@example.com]");
    EXPECT_TRUE(WaitFor([&] { return console.Text("labAccessCode") == "jos\u00e9@example.com"; }))
        << console.Text("labAccessCode");
}

TEST_F(ConsoleWindow, RightClickOpensOnlyTheMenuAndALeftClickOnTheRedLampStartsTheService)
{
    NetLog net;
    ConsoleProcess console(net.Environment());
    // With no service listening, the lamp turns red.
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clRed"; }));

    console.RealClick("led_service", 3);
    HWND menu = nullptr;
    // "#32768" is the system window class of pop-up menus; the menu window can exist while hidden,
    // so visibility is checked too.
    ASSERT_TRUE(WaitFor([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }));
    console.Screenshot("menu", menu);
    console.RealKey("Escape");
    ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(FindWindowW(L"#32768", nullptr)); }));
    // A half-second pause, after which an empty log proves the right click and Escape ran no
    // service command.
    WaitFor([] { return false; }, 500);
    EXPECT_EQ(net.Text(), "");

    console.RealClick("led_service", 1);
    ASSERT_TRUE(WaitFor([&] { return net.Text() == "start QelCorvane\n"; }));
}

TEST_F(ConsoleWindow, CtrlClickOnTheGreenLampStopsTheService)
{
    NetLog net;
    Listener service(kServicePort);
    ConsoleProcess console(net.Environment());
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clLime"; }));

    // On the green lamp a plain left click does nothing; only a Ctrl+click stops the service.
    console.RealClick("led_service", 1);
    WaitFor([] { return false; }, 500);
    EXPECT_EQ(net.Text(), "");
    console.RealClick("led_service", 1, true);
    ASSERT_TRUE(WaitFor([&] { return net.Text() == "stop QelCorvane\n"; }));
}

TEST_F(ConsoleWindow, ARefusedServiceCommandIsToldInWords)
{
    NetLog net;
    ConsoleProcess console(net.Environment(2));
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clRed"; }));

    console.RealClick("led_service", 1);
    ASSERT_TRUE(WaitFor([&] { return console.Text("labMessage").starts_with("Could not start the service: "); }))
        << console.Text("labMessage");
    // The command was still run exactly once; only its failure is reported in words.
    EXPECT_EQ(net.Text(), "start QelCorvane\n");
    console.Screenshot("compact-start-refused");
}

TEST_F(ConsoleWindow, OfflineSearchProbes50003Then50000)
{
    // The listener on 50003 closes each client at once; the one on 50000 greets with a feed line,
    // which is what counts as a feed found.
    Listener silent(50003, {}, Listener::HangUp);
    Listener feed(50000, "$F,1,\"Qel\"");
    ConsoleProcess console;
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clRed"; }));
    console.Menu(IDM_CONFIGURATION);
    ASSERT_TRUE(WaitFor([&] { return console.Visible("btnFindServers"); }));

    // With no service connected, the console runs the search itself.
    console.Click("btnFindServers");
    // The interface list, then the address list, each in a message box.
    const HWND interfaces =
        console.WaitForMessageBox([](const std::string& text) { return text.starts_with(" IP="); });
    ASSERT_NE(interfaces, nullptr);
    const std::string list = console.MessageText(interfaces);
    EXPECT_NE(list.find(" IP=127.0.0.1,"), std::string::npos) << list;
    EXPECT_NE(list.find(" Loopback interface"), std::string::npos) << list;
    console.ScreenshotOf("search-interfaces", interfaces);
    EXPECT_TRUE(console.Dismiss(interfaces));
    std::string seen;
    // The last text seen is kept so that, if no box matches, the failure shows what came instead.
    const HWND addresses = console.WaitForMessageBox([&](const std::string& text) {
        seen = text;
        return text == "127.0.0.1";
    });
    ASSERT_NE(addresses, nullptr) << seen;
    EXPECT_TRUE(console.Dismiss(addresses));

    const HWND found =
        console.WaitForMessageBox([](const std::string& text) { return text == "Input Feed Found."; }, 15000);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(console.Dismiss(found));
    // Each port was tried once, and 50003 before 50000.
    EXPECT_EQ(silent.Connections(), 1);
    EXPECT_EQ(feed.Connections(), 1);
    EXPECT_LT(silent.FirstConnection(), feed.FirstConnection());
}

TEST_F(ConsoleWindow, ClosingWhileConnectedEndsTheProgram)
{
    Listener service(kServicePort);
    auto console = std::make_unique<ConsoleProcess>();
    ASSERT_TRUE(service.WaitForLine("$STATUS"));
    // The process handle is taken before the close, so the test can still wait on it.
    const HANDLE process = console->Process();
    PostMessageW(console->Window(), WM_CLOSE, 0, 0);
    // A close while connected must end the process within kWaitMs, and the listener must then see
    // the client gone.
    EXPECT_EQ(WaitForSingleObject(process, kWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitFor([&] { return !service.Connected(); }));
}

// On a screen of QEL_DPI dots per inch (a ctest of its own): the window and
// its controls scale.
TEST(ConsoleDpi, TheWindowScalesToTheScreen)
{
    const char* dpiText = std::getenv("QEL_DPI");
    if (dpiText == nullptr)
        GTEST_SKIP() << "run with QEL_DPI";
    const int dpi = std::atoi(dpiText);
    ConsoleProcess console;
    // The compact height of 50 scales by dpi/96; at 144 dpi MulDiv gives 75.
    ASSERT_TRUE(WaitFor([&] { return console.ClientSize().cy == MulDiv(50, dpi, 96); })) << console.ClientSize().cy;
    const RECT lamp = console.Place("led_service");
    // At 144 dpi the lamp sits at 12 and 26 and is 26 wide; MulDiv rounds 17 × 144 / 96 = 25.5 up
    // to 26.
    EXPECT_EQ(lamp.left, MulDiv(8, dpi, 96));
    EXPECT_EQ(lamp.top, MulDiv(17, dpi, 96));
    EXPECT_EQ(lamp.right - lamp.left, MulDiv(17, dpi, 96));
    console.Menu(IDM_CONFIGURATION);
    // At 144 dpi the outer height of 280 becomes 420, and the Set Input button's top of 144
    // becomes 216.
    ASSERT_TRUE(WaitFor([&] { return console.OuterSize().cy == MulDiv(280, dpi, 96); })) << console.OuterSize().cy;
    EXPECT_EQ(console.Place("btnSetInput").top, MulDiv(144, dpi, 96));
    console.Screenshot("configuration-" + std::to_string(dpi) + "dpi");
}

// Rows the item table allows beside the real ones (a lamp with only its
// status line, a row without a caption): the window, made in this process
// from a trial table, has each of their controls and no other, and draws
// them through a poll without a service and the Configuration layout.
TEST(ConsoleTrialTable, EachPartOfARowBecomesItsControl)
{
    using console::win::TfrmQelCommandConsole;
    // The window is created inside this test process, so the common controls and the window
    // classes are registered here first.
    INITCOMMONCONTROLSEX common{sizeof common, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&common);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    TfrmQelCommandConsole::RegisterClasses(instance);
    std::unique_ptr<TfrmQelCommandConsole> form;
    // Building the form from the trial table must not throw for rows the real table lacks.
    ASSERT_NO_THROW(form = std::make_unique<TfrmQelCommandConsole>(instance, console::test::TrialTable()));
    // Shown without activation, so the test does not take the focus.
    form->Show(SW_SHOWNOACTIVATE);

    // The same trial table gives the controls the form is expected to have.
    const std::vector<ControlSpec> controls = console::MakeControls(console::test::TrialTable());
    for (const ControlSpec& spec : controls)
        EXPECT_NE(GetDlgItem(form->Handle(), spec.id), nullptr) << spec.name;
    int children = 0;
    // Counts every descendant window. Matching the number of specs proves the form made no control
    // beyond the table's.
    EnumChildWindows(
        form->Handle(),
        [](HWND, LPARAM count) {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    EXPECT_EQ(children, static_cast<int>(controls.size()));

    const auto text = [&](const char* name) {
        const HWND control = GetDlgItem(form->Handle(), console::FindControl(controls, name)->id);
        wchar_t buffer[256] = {};
        GetWindowTextW(control, buffer, 256);
        return console::win::Utf8(buffer);
    };
    const auto visible = [&](const char* name) {
        return IsWindowVisible(GetDlgItem(form->Handle(), console::FindControl(controls, name)->id)) != FALSE;
    };
    // No service in this namespace: the first tick paints both lamps red.
    ASSERT_TRUE(WaitFor([&] { return text("led_trial") == "clRed" && text("led_bare") == "clRed"; }));
    // Sent directly, because the window lives on this thread; the layout change then runs inside
    // this call.
    SendMessageW(form->Handle(), WM_COMMAND, MAKEWPARAM(IDM_CONFIGURATION, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return visible("edtBareAddr"); }));
    for (const char* name : {"labTrial", "led_trial", "labTrialStatus", "led_bare", "edtBareAddrLabel", "edtBareAddr",
                             "edtBarePort", "btnSetBare", "labBare"})
        EXPECT_TRUE(visible(name)) << name;
    EXPECT_EQ(text("edtBareAddr"), "localhost");
    EXPECT_EQ(text("btnSetBare"), "Set");
    // Destroys the form before the test ends.
    form.reset();
}

// The end of console-smoke-test.sh: the real service, installed and started
// by wine's service manager, relaying from the feed simulator to the
// upstream simulator.
TEST(ConsoleSmoke, GreenLampsTheAccountAndASetThatReachesTheService)
{
    // Runs only inside the smoke script, which installs and starts the real service.
    if (std::getenv("QEL_SMOKE") == nullptr)
        GTEST_SKIP() << "run by console-smoke-test.sh";
    ConsoleProcess console;
    const auto working = [&](const char* lamp) {
        // Green counts as working as well as lime, since a lamp can turn green one tick after a
        // report.
        return console.Visible(lamp) && (console.Text(lamp) == "clLime" || console.Text(lamp) == "clGreen");
    };
    // The longer waits allow for the real service starting under wine's service manager and
    // reaching the feed.
    ASSERT_TRUE(WaitFor([&] { return console.Text("led_service") == "clLime"; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return working("led_Input") && working("led_output"); }, 30000))
        << console.Text("led_Input") << " " << console.Text("led_output");
    ASSERT_TRUE(WaitFor([&] { return console.Text("labAccessCode") == "smoke@example.com"; }));
    console.Screenshot("smoke-compact");

    // Configuration and then Advanced, so that the input-server row shows.
    console.Menu(IDM_CONFIGURATION);
    console.Menu(IDM_ADVANCED);
    ASSERT_TRUE(WaitFor([&] { return console.Visible("btnSetInputServer") && console.Enabled("btnSetInputServer"); }));
    console.Type("edtInputServerIP", "127.0.0.1");
    console.Type("edtInputServerPort", "50002");
    console.Click("btnSetInputServer");
    // The service listens there now and says so.
    ASSERT_TRUE(WaitFor([&] { return console.Visible("led_inputserver") && working("led_inputserver"); }))
        << console.Text("labInputServer");
    // The label holds the service's own InputServer report.
    EXPECT_TRUE(console.Text("labInputServer").starts_with("[InputServer")) << console.Text("labInputServer");
    console.Screenshot("smoke-configuration");
}

}  // namespace
}  // namespace qel::console::wintest
