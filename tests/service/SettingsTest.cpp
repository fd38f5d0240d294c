// Loading and saving the settings: registry first, INI as the fallback for
// addresses and ports, built-in values when nothing can be read.

#include "platform/ini/IniFile.h"
#include "platform/registry/Registry.h"
#include "tests/service/CorvaneFixture.h"
#include "tests/support/LineClient.h"

namespace qel::test {
namespace {

// CorvaneFixture provides the registry file, the home directory, the module under test and the
// command helpers these tests use.
class SettingsTest : public CorvaneFixture {
protected:
    // A new object on each call, so every read sees the file as last written. The key is opened
    // without being created, and the open's result is not checked here.
    reg::TRegistry Registry() const
    {
        reg::TRegistry registry(RegistryPath());
        registry.OpenKey(svc::ServiceKey("QelCorvane"), false);
        return registry;
    }
    // The INI file sits in the home directory under the program's name.
    std::string IniPath() const { return (Home / "Qel_Corvane.ini").string(); }
};

// With no key at all, the module takes the built-in values, among them Timeout 3, refresh interval
// 60 and refresh off.
TEST_F(SettingsTest, WithoutTheKeyTheModuleRunsAsAFreshInstallationWould)
{
    CreateModule();
    EXPECT_EQ(Module->Timeout(), 3);
    EXPECT_EQ(Module->AccessCode(), "Set email");
    EXPECT_EQ(Module->Manager(false), DefaultUpstreamHost);
    EXPECT_EQ(Module->Manager(true), "51000");
    EXPECT_EQ(Module->OutputClient.Addr(), DefaultUpstreamHost);
    EXPECT_EQ(Module->OutputClient.Port(), "51000");
    EXPECT_EQ(Module->RefreshInterval(), 60);
    EXPECT_FALSE(Module->Refresh());
    // Loading does not create the key.
    EXPECT_FALSE(reg::TRegistry(RegistryPath()).KeyExists(svc::ServiceKey("QelCorvane")));
    // The INI copy of the access code is written even without the key.
    EXPECT_EQ(ini::TIniFile(IniPath()).ReadString(DefaultUpstreamHost, "AccessCode", "?"), "Set email");
    // The report lists the access code as its source first, and the upstream at index 5.
    const std::vector<std::string> report = Module->SettingsReport();
    EXPECT_EQ(report.at(0), "[SOURCE:Set email]");
    EXPECT_EQ(report.at(5), "[OutputClient Set to:live.qelcorvane.example:51000]");

    // What an install run does: the key appears, then the module is destroyed.
    reg::TRegistry(RegistryPath()).OpenKey(svc::ServiceKey("QelCorvane"), true);
    // Destroying the module saves. With the key now present, every value is written, Output Server
    // Port as "-1" among them.
    Module.reset();
    const reg::TRegistry saved = Registry();
    EXPECT_EQ(saved.ReadInteger("Timeout"), 3);
    EXPECT_EQ(saved.ReadInteger("Log Input"), 0);
    EXPECT_EQ(saved.ReadInteger("Log Activity"), 0);
    EXPECT_EQ(saved.ReadInteger("Input RefreshRequest"), 0);
    EXPECT_EQ(saved.ReadString("AccessCode"), "Set email");
    EXPECT_EQ(saved.ReadString("Output IP Address"), DefaultUpstreamHost);
    EXPECT_EQ(saved.ReadString("Output Port"), "51000");
    EXPECT_EQ(saved.ReadString("Input IP Address"), "localhost");
    EXPECT_EQ(saved.ReadString("Input Port"), "50000");
    EXPECT_EQ(saved.ReadString("Command Address"), "Localhost");
    EXPECT_EQ(saved.ReadString("Command Port"), "45000");
    EXPECT_EQ(saved.ReadString("Output Server Port"), "-1");

    // The first start after such an install runs with the same values.
    CreateModule();
    EXPECT_EQ(Module->Timeout(), 3);
    EXPECT_EQ(Module->AccessCode(), "Set email");
    EXPECT_EQ(Module->Manager(false), DefaultUpstreamHost);
    EXPECT_EQ(Module->Manager(true), "51000");
    EXPECT_FALSE(Module->Refresh());
    EXPECT_EQ(Module->SettingsReport().back(), "[RefreshRequest Disabled.");
}

// One value written under a name, with the Timeout and upstream port the module must end with. The
// names differ in case: "TIMEOUT" with 7 gives 7, so the lookup ignores case.
struct LoadCase {
    const char* Name;
    std::string Value;
    int ExpectedTimeout;
    const char* ExpectedOutputPort;
};

class LoadDefaultsTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

// Once the key exists, the Timeout default is 10 rather than the 3 of a keyless start, as every
// row but the one with 7 shows.
TEST_P(LoadDefaultsTest, OutOfRangeOrEmptyValuesFallBack)
{
    WriteRegistry({{GetParam().Name, GetParam().Value}});
    CreateModule();
    EXPECT_EQ(Module->Timeout(), GetParam().ExpectedTimeout);
    EXPECT_EQ(Module->OutputClient.Port(), GetParam().ExpectedOutputPort);
}

// Zero and negative timeouts fall back to 10. An empty port string falls back to 51000, while
// "6100" is used as given.
INSTANTIATE_TEST_SUITE_P(Values, LoadDefaultsTest,
                         ::testing::Values(LoadCase{"TimeOut", Dword(0), 10, "51000"},
                                           LoadCase{"Timeout", Dword(-5), 10, "51000"},
                                           LoadCase{"TIMEOUT", Dword(7), 7, "51000"},
                                           LoadCase{"Output Port", "\"\"", 10, "51000"},
                                           LoadCase{"Output Port", "\"6100\"", 10, "6100"}));

// INI values fill only what the registry leaves empty or blank; a registry value, where present,
// wins.
TEST_F(SettingsTest, RegistryWinsAndTheIniFillsOnlyEmptyAddressesAndPorts)
{
    {
        // The INI is written and closed in this scope, before the module is created and reads it.
        ini::TIniFile ini(IniPath());
        ini.WriteString("InputClient", "Address", "10.1.1.1");
        ini.WriteString("InputClient", "Port", "50003");
        ini.WriteString("ControlServer", "Port", "45001");
    }
    WriteRegistry({{"Input IP Address", Str("   ")}, {"Input Port", Str("50010")}});
    CreateModule();
    EXPECT_EQ(Module->InputClient.Addr(), "10.1.1.1");
    EXPECT_EQ(Module->InputClient.Port(), "50010");
    // The registry has no Command Port, so the INI's ControlServer port 45001 is taken. The
    // address has no INI entry and stays "localhost".
    EXPECT_EQ(Module->CommandSocket.Port(), "45001");
    EXPECT_EQ(Module->CommandSocket.Addr(), "localhost");
    EXPECT_EQ(Module->InputServer.Port(), "-1");
    // The load ends with a partial save: everything but the upstream pair is stored.
    EXPECT_EQ(Registry().ReadString("Input IP Address"), "10.1.1.1");
    // The partial save at the end of the load writes the filled address but not the upstream pair.
    EXPECT_FALSE(Registry().ValueExists("Output IP Address"));
    EXPECT_EQ(Module->AccessCode(), "Set email");
}

TEST_F(SettingsTest, AnIniFileOverAMegabyteIsNamedOnceAndTheLoadGoesOnWithTheDefaults)
{
    // 2 MiB of comment characters, twice the megabyte the test name gives as the limit.
    WriteFile(Home / "Qel_Corvane.ini", std::string(2 * 1024 * 1024, ';'));
    WriteRegistry({{"Input IP Address", Str("")}, {"Input Port", Str("")}, {"AccessCode", Str("ops@example.org")}});
    ::testing::internal::CaptureStderr();
    CreateModule();
    const std::string systemLog = ::testing::internal::GetCapturedStderr();
    // With empty registry values and no usable INI, the input client falls back to "Localhost" and
    // "50000"; the access code still comes from the registry.
    EXPECT_EQ(Module->InputClient.Addr(), "Localhost");
    EXPECT_EQ(Module->InputClient.Port(), "50000");
    EXPECT_EQ(Module->AccessCode(), "ops@example.org");
    const std::string note = "The INI file was not used (INI file: refusing to read";
    EXPECT_NE(systemLog.find(note), std::string::npos) << systemLog;
    // find equal to rfind means the note occurs exactly once in what went to stderr.
    EXPECT_EQ(systemLog.find(note), systemLog.rfind(note)) << systemLog;
}

TEST_F(SettingsTest, AValueOfTheWrongTypeIsNamedOnceAndNeitherStopsTheLoadNorIsWrittenOver)
{
    // Wrong types, one value each: a string for the Timeout, a digit string for an integer
    // setting, dwords where strings are expected and raw hex for a port.
    WriteRegistry({{"AccessCode", Str("ops@example.org")},
                   {"TimeOut", Str("ten")},
                   {"Refresh Interval", Str("45")},
                   {"Input Port", Dword(50003)},
                   {"Output IP Address", Dword(-1)},
                   {"Output Port", "hex:01,02"},
                   {"Log Activity", Dword(1)},
                   // any free port: the default one may be another test's
                   {"Command Address", Str("127.0.0.1")},
                   {"Command Port", Str("0")}});
    ::testing::internal::CaptureStderr();
    CreateModule();
    const std::string systemLog = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Module->AccessCode(), "ops@example.org");
    // "ten" is not used, so the Timeout falls back to 10. "45" is read as the integer 45 without a
    // complaint.
    EXPECT_EQ(Module->Timeout(), 10);
    EXPECT_EQ(Module->RefreshInterval(), 45);
    EXPECT_EQ(Module->InputClient.Port(), "50003");
    // A dword is read as an unsigned 32-bit number in text: -1 becomes "4294967295", and 50003
    // becomes "50003".
    EXPECT_EQ(Module->Manager(false), "4294967295");
    // The hex port cannot be read, so the built-in 51000 stays.
    EXPECT_EQ(Module->Manager(true), "51000");
    // Only the values that could not be used are named, each once. The Timeout is named "Timeout"
    // although the key spells it "TimeOut".
    for (const char* name : {"\"Timeout\" not used", "\"Output Port\" not used"}) {
        EXPECT_NE(systemLog.find(name), std::string::npos) << systemLog;
        EXPECT_EQ(systemLog.find(name), systemLog.rfind(name)) << systemLog;
    }
    EXPECT_EQ(systemLog.find("Refresh Interval"), std::string::npos) << systemLog;

    // The activity log hears of them once it is open.
    Module->StartService();
    // Once the service has started, the same complaint reaches the activity log.
    EXPECT_NE(ActivityLog().find("] Registry value \"Timeout\" not used"), std::string::npos) << ActivityLog();

    Module.reset();  // a full save
    // The full save leaves the values it could not read exactly as they were written.
    const std::string file = ReadFile(RegistryPath());
    EXPECT_NE(file.find("\"TimeOut\"=\"ten\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"Output Port\"=hex:01,02"), std::string::npos) << file;
    EXPECT_NE(file.find("\"Refresh Interval\"=\"45\""), std::string::npos) << file;
    // Output IP Address, written as a dword, is now stored as the string "4294967295".
    EXPECT_EQ(Registry().ReadString("Output IP Address"), "4294967295");
    EXPECT_EQ(Registry().ReadString("Input Port"), "50003");
    EXPECT_EQ(Registry().ReadString("AccessCode"), "ops@example.org");
}

// A command can still set a value that could not be read.
TEST_F(SettingsTest, ACommandMayReplaceAValueTheLoadCouldNotRead)
{
    WriteRegistry({{"Command Address", Str("127.0.0.1")}, {"Command Port", Str("0")}, {"Output Port", "hex:01"}});
    Start();
    // $SET OUTPUT replies with one line and stores the new port in place of hex:01.
    EXPECT_EQ(Command("$SET OUTPUT 127.0.0.2 6000", 1), std::vector<std::string>{"[OutputClient Set to:127.0.0.2:6000]"});
    EXPECT_EQ(Registry().ReadString("Output Port"), "6000");
}

// A save that fails on one value still writes the rest, then throws and names the one that failed.
TEST_F(SettingsTest, ASaveThatCannotWriteOneValueWritesTheOthersAndNamesIt)
{
    WriteRegistry({{"Command Address", Str("127.0.0.1")}, {"Command Port", Str("0")}});
    Start();
    // No command lets such a value in; the socket is given it directly.
    Module->InputServer.SetAddr("0.0.0.0\nx");
    Module->InputServer.SetPort("6001");
    try {
        Module->SaveSettings(TQelCorvane::SaveKind::Partial);
        ADD_FAILURE() << "the save did not report the value it could not write";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("\"Input Server IP\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(Registry().ReadString("Input Server Port"), "6001");
    EXPECT_EQ(Registry().ReadString("Input Server IP"), "0.0.0.0");
}

// A value that an open socket cannot take: the rest is loaded, the value is
// kept, and the asker hears which and why instead of a success.
struct ReloadCase {
    // The name of the value to change before the reload, the new value, and the value the reply
    // must say is kept. "{COMMAND}" stands for the command port in use, read while the test runs.
    const char* Name;
    std::string Value;
    const char* Kept;
};

class ReloadTest : public SettingsTest, public ::testing::WithParamInterface<ReloadCase> {};

// With the input client connected and the input server and command socket open, the one value each
// row changes cannot be applied.
TEST_P(ReloadTest, AValueAnOpenSocketCannotTakeIsKeptAndNamed)
{
    const ReloadCase& c = GetParam();
    Peer feed(Loop, "Feed");
    Peer upstream(Loop, "Upstream");
    Values values = LoopbackValues(feed.Port(), upstream.Port());
    // An input server on a free loopback port, so that its address is held by an open socket too.
    values["Input Server IP"] = Str("127.0.0.1");
    values["Input Server Port"] = Str(std::to_string(FreeLoopbackPort()));
    WriteRegistry(values);
    Start();
    // The input client must be connected, so that a change to its address meets an open socket.
    ASSERT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
    // Read before the reload, because the reply names this port as the kept value.
    const std::string commandPort = Module->CommandSocket.Port();
    values[c.Name] = Str(c.Value);
    // The Timeout changes at the same time; its becoming 7 shows that the rest of the key was
    // loaded.
    values["Timeout"] = Dword(7);
    WriteRegistry(values);

    const std::vector<std::string> replies = Command("$RELOAD", 1);
    ASSERT_EQ(replies.size(), 1u);
    // Only the start of the reply is compared. What follows the opening parenthesis is not fixed
    // here.
    const std::string expected = std::string("[ERROR:$RELOAD - the rest is loaded; \"") + c.Name + "\" kept at \"" +
                                 (std::string(c.Kept) == "{COMMAND}" ? commandPort : c.Kept) + "\" (";
    EXPECT_EQ(replies[0].substr(0, expected.size()), expected) << replies[0];
    EXPECT_EQ(Module->Timeout(), 7);
    // The stored value stays for the next start.
    Command("$SAVE", 0);
    // $SAVE keeps the new value that was stored, not the one in use, so the next start takes it.
    EXPECT_EQ(Registry().ReadString(c.Name), c.Value);
}

INSTANTIATE_TEST_SUITE_P(
    OpenSockets, ReloadTest,
    ::testing::Values(ReloadCase{"Command Port", "1", "{COMMAND}"}, ReloadCase{"Input IP Address", "127.0.0.3", "127.0.0.1"},
                      ReloadCase{"Input Server IP", "127.0.0.4", "127.0.0.1"}),
    [](const auto& row) {
        // Test names may hold only letters, digits and underscores, so the spaces are removed:
        // "Input Server IP" becomes "InputServerIP".
        std::string name = row.param.Name;
        std::erase(name, ' ');
        return name;
    });

// $RELOAD drops a $REDIRECT that has not yet been used and sets the redirect back to the stored
// upstream address and port.
TEST_F(SettingsTest, ReloadReplacesAPendingRedirect)
{
    Peer feed(Loop, "Feed");
    Peer upstream(Loop, "Upstream");
    WriteRegistry(LoopbackValues(feed.Port(), upstream.Port()));
    Start();
    Command("$REDIRECT 127.0.0.9 7000", 0);
    EXPECT_EQ(Module->Redirect(false), "127.0.0.9");
    EXPECT_EQ(Command("$RELOAD", 1), std::vector<std::string>{"[Service Settings Reloaded]"});
    EXPECT_EQ(Module->Redirect(false), "127.0.0.1");
    EXPECT_EQ(Module->Redirect(true), upstream.Port());
}

// While the upstream connection goes to a redirect target, $RELOAD and $SAVE keep the stored
// upstream port. A hand edit of the address is then picked up by the next reload.
TEST_F(SettingsTest, ReloadDuringARedirectedSessionKeepsTheStoredUpstreamAndPicksUpAHandEdit)
{
    Peer feed(Loop, "Feed");
    Peer upstream(Loop, "Upstream");
    Peer other(Loop, "Other");
    WriteRegistry(LoopbackValues(feed.Port(), upstream.Port()));
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
    Command("$REDIRECT 127.0.0.1 " + other.Port(), 0);
    // HealthCheck is called so that the redirected connection is made; the test then waits for the
    // other peer to see it.
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return other.Connected() == 1; }));
    EXPECT_EQ(Command("$RELOAD", 1), std::vector<std::string>{"[Service Settings Reloaded]"});
    Command("$SAVE", 0);
    EXPECT_EQ(Module->Manager(true), upstream.Port());
    EXPECT_EQ(Registry().ReadString("Output Port"), upstream.Port());

    {
        reg::TRegistry registry(RegistryPath());
        ASSERT_TRUE(registry.OpenKey(svc::ServiceKey("QelCorvane"), false));
        // The key is written past the module, as a hand edit would be.
        registry.WriteString("Output IP Address", "127.0.0.2");
    }
    Command("$RELOAD", 1);
    EXPECT_EQ(Module->Manager(false), "127.0.0.2");
    Command("$SAVE", 0);
    Command("$DISABLE INPUTLOG", 0);
    EXPECT_EQ(Registry().ReadString("Output IP Address"), "127.0.0.2");
}

// The toggle's flag is read from the registry right after the command and again after $DISABLE
// INPUTLOG, and the two reads must differ.
TEST_F(SettingsTest, ToggleRefreshIsStoredOnlyByTheNextSave)
{
    WriteRegistry({{"Command Address", Str("127.0.0.1")}, {"Command Port", Str("0")}});
    Start();
    Command("$TOGGLEREFRESH", 1);
    EXPECT_EQ(Registry().ReadInteger("Input RefreshRequest"), 1);
    Command("$DISABLE INPUTLOG", 0);
    EXPECT_EQ(Registry().ReadInteger("Input RefreshRequest"), 0);
}

}  // namespace
}  // namespace qel::test
