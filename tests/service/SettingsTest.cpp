// Loading and saving the settings: registry first, INI as the fallback for
// addresses and ports, built-in values when nothing can be read.

#include "platform/ini/IniFile.h"
#include "platform/registry/Registry.h"
#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

class SettingsTest : public CorvaneFixture {
protected:
    reg::TRegistry Registry() const
    {
        reg::TRegistry registry(RegistryPath());
        registry.OpenKey(svc::ServiceKey("QelCorvane"), false);
        return registry;
    }
    std::string IniPath() const { return (Home / "Qel_Corvane.ini").string(); }
};

TEST_F(SettingsTest, WithoutTheKeyNothingIsLoadedAndTheFinalSaveWritesTheBuiltInState)
{
    CreateModule();
    EXPECT_EQ(Module->Timeout(), 3);
    EXPECT_FALSE(reg::TRegistry(RegistryPath()).KeyExists(svc::ServiceKey("QelCorvane")));
    // The INI copy of the access code is written even without the key.
    EXPECT_EQ(ini::TIniFile(IniPath()).ReadString(DefaultUpstreamHost, "AccessCode", "?"), "");

    // What an install run does: the key appears, then the module is destroyed.
    reg::TRegistry(RegistryPath()).OpenKey(svc::ServiceKey("QelCorvane"), true);
    Module.reset();
    const reg::TRegistry saved = Registry();
    EXPECT_EQ(saved.ReadInteger("Timeout"), 3);
    EXPECT_EQ(saved.ReadInteger("Log Input"), 0);
    EXPECT_EQ(saved.ReadInteger("Log Activity"), 0);
    EXPECT_EQ(saved.ReadInteger("Input RefreshRequest"), 0);
    EXPECT_EQ(saved.ReadString("AccessCode"), "");
    EXPECT_EQ(saved.ReadString("Output IP Address"), "");
    EXPECT_EQ(saved.ReadString("Output Port"), "");
    EXPECT_EQ(saved.ReadString("Input IP Address"), "localhost");
    EXPECT_EQ(saved.ReadString("Input Port"), "50000");
    EXPECT_EQ(saved.ReadString("Command Address"), "Localhost");
    EXPECT_EQ(saved.ReadString("Command Port"), "45000");
    EXPECT_EQ(saved.ReadString("Output Server Port"), "-1");

    // The first start after such an install.
    CreateModule();
    EXPECT_EQ(Module->Timeout(), 3);
    EXPECT_EQ(Module->AccessCode(), "Set email");
    EXPECT_EQ(Module->Manager(false), DefaultUpstreamHost);
    EXPECT_EQ(Module->Manager(true), "51000");
}

struct LoadCase {
    const char* Name;
    std::string Value;
    int ExpectedTimeout;
    const char* ExpectedOutputPort;
};

class LoadDefaultsTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadDefaultsTest, OutOfRangeOrEmptyValuesFallBack)
{
    WriteRegistry({{GetParam().Name, GetParam().Value}});
    CreateModule();
    EXPECT_EQ(Module->Timeout(), GetParam().ExpectedTimeout);
    EXPECT_EQ(Module->OutputClient.Port(), GetParam().ExpectedOutputPort);
}

INSTANTIATE_TEST_SUITE_P(Values, LoadDefaultsTest,
                         ::testing::Values(LoadCase{"TimeOut", Dword(0), 10, "51000"},
                                           LoadCase{"Timeout", Dword(-5), 10, "51000"},
                                           LoadCase{"TIMEOUT", Dword(7), 7, "51000"},
                                           LoadCase{"Output Port", "\"\"", 10, "51000"},
                                           LoadCase{"Output Port", "\"6100\"", 10, "6100"}));

TEST_F(SettingsTest, RegistryWinsAndTheIniFillsOnlyEmptyAddressesAndPorts)
{
    {
        ini::TIniFile ini(IniPath());
        ini.WriteString("InputClient", "Address", "10.1.1.1");
        ini.WriteString("InputClient", "Port", "50003");
        ini.WriteString("ControlServer", "Port", "45001");
    }
    WriteRegistry({{"Input IP Address", Str("   ")}, {"Input Port", Str("50010")}});
    CreateModule();
    EXPECT_EQ(Module->InputClient.Addr(), "10.1.1.1");
    EXPECT_EQ(Module->InputClient.Port(), "50010");
    EXPECT_EQ(Module->CommandSocket.Port(), "45001");
    EXPECT_EQ(Module->CommandSocket.Addr(), "localhost");
    EXPECT_EQ(Module->InputServer.Port(), "-1");
    // The load ends with a partial save: everything but the upstream pair is stored.
    EXPECT_EQ(Registry().ReadString("Input IP Address"), "10.1.1.1");
    EXPECT_FALSE(Registry().ValueExists("Output IP Address"));
    EXPECT_EQ(Module->AccessCode(), "Set email");
}

TEST_F(SettingsTest, WrongTypeStopsTheLoadAtThatValueWithoutSaving)
{
    WriteRegistry({{"AccessCode", Str("ops@example.org")}, {"TimeOut", Str("ten")}});
    const std::string before = ReadFile(RegistryPath());
    CreateModule();
    EXPECT_EQ(Module->AccessCode(), "ops@example.org");
    EXPECT_EQ(Module->Timeout(), 3);
    EXPECT_EQ(ReadFile(RegistryPath()), before);
}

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
