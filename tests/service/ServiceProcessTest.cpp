// The real Qel_Corvane program with the simulators and consumers on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry/Registry.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ServiceKeyFile.h"
#include "tests/support/TempDir.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Path of the service key under the local-machine root. It is used to open the key after install
// and to check that it is gone after uninstall.
const std::string kKey = "\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane";

// The temporary directory serves the real program as its home, its registry file's location and
// its systemd unit directory.
class ServiceProcessTest : public ::testing::Test {
protected:
    // TZ is UTC so that the date in the input log's file name matches the one the test computes
    // with gmtime below.
    ChildProcess::Environment Env() const
    {
        return {{"QEL_CORVANE_HOME", Dir.Path().string()},
                {"QEL_REGISTRY", Dir.File("HKLM.reg").string()},
                {"QEL_SYSTEMD_DIR", Dir.Path().string()},
                {"TZ", "UTC"}};
    }
    // Writes the service key into this test's registry file. Values are in registry-export form:
    // quoted strings or dword: text.
    void WriteKey(const std::vector<std::pair<std::string, std::string>>& values) const
    {
        WriteServiceKey(Dir.File("HKLM.reg"), values);
    }
    // Wraps text in quotes for a string value. The port overload goes through the decimal text, so
    // 50000 becomes "\"50000\"".
    static std::string Q(const std::string& text) { return "\"" + text + "\""; }
    static std::string Q(std::uint16_t port) { return Q(std::to_string(port)); }

    TempDir Dir;
};

TEST_F(ServiceProcessTest, FeedLinesReachTheUpstreamAndEveryConsumerAsUtf8AndTheInputLogUnchanged)
{
    // Port 0 lets the simulator pick a port, which ListeningPort reads back. The fixed line ends
    // in the single byte 0xE9, which is not valid UTF-8 on its own.
    ChildProcess feed(QEL_FEED_SIM, {"--bind", "127.0.0.1", "--port", "0", "--rate", "50", "--line", "$F,caf\xE9"});
    ChildProcess upstream(QEL_UPSTREAM_SIM, {"--bind", "127.0.0.1", "--port", "0", "--no-time"});
    const std::uint16_t feedPort = ListeningPort(feed);
    const std::uint16_t upstreamPort = ListeningPort(upstream);
    ASSERT_NE(feedPort, 0);
    ASSERT_NE(upstreamPort, 0);
    // The output and command ports are free loopback ports taken before the relay binds them.
    const std::uint16_t outputPort = FreeLoopbackPort();
    const std::uint16_t commandPort = FreeLoopbackPort();
    WriteKey({{"Input IP Address", Q("127.0.0.1")}, {"Input Port", Q(feedPort)},
              {"Output IP Address", Q("127.0.0.1")}, {"Output Port", Q(upstreamPort)},
              {"Output Server IP", Q("127.0.0.1")}, {"Output Server Port", Q(outputPort)},
              {"Command Address", Q("127.0.0.1")}, {"Command Port", Q(commandPort)},
              {"Log Input", "dword:00000001"}, {"Log Activity", "dword:00000001"}});
    // The logs go to their own directory, as under the packaged unit.
    const std::filesystem::path logs = Dir.Path() / "logs";
    std::filesystem::create_directory(logs);
    ChildProcess::Environment env = Env();
    // This extra variable moves both logs into the logs directory. The check after the stop, that
    // no activity log sits in the home, depends on it.
    env.emplace_back("QEL_CORVANE_LOGS", logs.string());
    ChildProcess relay(QEL_CORVANE, {}, env);

    // Each of the two consumers must get the greeting and then the converted line, in which 0xE9
    // has become the two bytes 0xC3 0xA9.
    LineClient consumers[2];
    for (LineClient& consumer : consumers) {
        ASSERT_TRUE(consumer.Connect(outputPort));
        EXPECT_EQ(consumer.ReadLine(), "Qel Corvane Output");
        EXPECT_EQ(consumer.ReadLine(), "$F,caf\xC3\xA9");
    }
    // The upstream first sees the registration with the built-in access code, and then the
    // converted feed line.
    EXPECT_TRUE(upstream.WaitForOutput("] $REGISTER Set email\n", 10s));
    EXPECT_TRUE(upstream.WaitForOutput("] $F,caf\xC3\xA9\n", 5s));

    LineClient command;
    ASSERT_TRUE(command.Connect(commandPort));
    EXPECT_EQ(command.ReadLine(), "Qel Corvane Command Port");
    command.SendLine("$DISABLE INPUTLOG");  // closes (and so flushes) the input log
    // $CODE answers with the access code in use.
    command.SendLine("$CODE");
    EXPECT_EQ(command.ReadLine(), "[SOURCE:Set email]");

    relay.Terminate();
    EXPECT_EQ(relay.Wait(), 0);
    // Name of today's input log, built from the UTC date. A run that crosses midnight between the
    // log's creation and this line would look for the wrong file.
    const std::string day = "Qel_Corvane_" + [] {
        std::time_t t = std::time(nullptr);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&t));
        return std::string(text);
    }() + ".log";
    EXPECT_FALSE(std::filesystem::exists(Dir.File("Qel_Corvane.log")));
    const std::string inputLog = ReadFile(logs / day);
    // The input log begins with its header and keeps the feed line byte for byte: the raw 0xE9
    // between CRLF line ends.
    EXPECT_EQ(inputLog.rfind("---- [] ---- Qel_Corvane Input Log created at: ", 0), 0u);
    EXPECT_NE(inputLog.find("\r\n$F,caf\xE9\r\n"), std::string::npos);
    const std::string activity = ReadFile(logs / "Qel_Corvane.log");
    // The activity log records the output server's consumer line with its address, the command
    // connection and the shutdown.
    EXPECT_NE(activity.find("1 OutputServer (127.0.0.1:"), std::string::npos);
    EXPECT_NE(activity.find("Command Socket Connected.\r\n"), std::string::npos);
    EXPECT_NE(activity.find("---- [] ---- Qel_Corvane shutdown at: "), std::string::npos);
}

// Install writes the systemd unit and the service key into the directories the environment names;
// uninstall removes both.
TEST_F(ServiceProcessTest, InstallWritesTheUnitAndTheKeyWithTheBuiltInStateAndUninstallRemovesThem)
{
    {
        ChildProcess install(QEL_CORVANE, {"-INSTALL"}, Env());
        EXPECT_EQ(install.Wait(), 0);
        EXPECT_NE(install.Stdout().find("Service installed successfully"), std::string::npos);
    }
    const std::string unit = ReadFile(Dir.File("QelCorvane.service"));
    // ExecStart must be the canonical path of the binary that ran the install.
    EXPECT_NE(unit.find("\nExecStart=" + std::filesystem::canonical(QEL_CORVANE).string() + "\n"), std::string::npos);
    for (const char* line : {"\nUser=qelcorvane\n", "\nStateDirectory=qel-corvane\n", "\nLogsDirectory=qel-corvane\n",
                             "\nEnvironment=QEL_CORVANE_LOGS=/var/log/qel-corvane\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    {
        reg::TRegistry registry(Dir.File("HKLM.reg").string());
        ASSERT_TRUE(registry.OpenKey(kKey, false));
        EXPECT_EQ(registry.ReadString("DisplayName"), "Qel Corvane");
        EXPECT_EQ(registry.ReadString("Description"), "TCP/IP Socket data Corvane service.");
        // These are the values a fresh install stores: Start 2, Timeout 3 and refresh off, beside
        // the built-in access code, upstream and command port.
        EXPECT_EQ(registry.ReadInteger("Start"), 2);
        EXPECT_EQ(registry.ReadInteger("Timeout"), 3);
        EXPECT_EQ(registry.ReadInteger("Input RefreshRequest"), 0);
        EXPECT_EQ(registry.ReadString("AccessCode"), "Set email");
        EXPECT_EQ(registry.ReadString("Output IP Address"), "live.qelcorvane.example");
        EXPECT_EQ(registry.ReadString("Output Port"), "51000");
        EXPECT_EQ(registry.ReadString("Command Port"), "45000");
    }
    {
        // The uninstall switches here are in slash form and mixed case, and /Silent leaves stdout
        // empty.
        ChildProcess uninstall(QEL_CORVANE, {"/uninstall", "/Silent"}, Env());
        EXPECT_EQ(uninstall.Wait(), 0);
        EXPECT_EQ(uninstall.Stdout(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(Dir.File("QelCorvane.service")));
    EXPECT_FALSE(reg::TRegistry(Dir.File("HKLM.reg").string()).KeyExists(kKey));
}

TEST_F(ServiceProcessTest, CommandPortInUseStopsTheStartWithOnlyTheStartHeaderLogged)
{
    // The upstream simulator holds a loopback port. That port is then given as the command port,
    // so the relay's bind there fails.
    ChildProcess holder(QEL_UPSTREAM_SIM, {"--bind", "127.0.0.1", "--port", "0", "--no-time"});
    const std::uint16_t busy = ListeningPort(holder);
    ASSERT_NE(busy, 0);
    WriteKey({{"Command Address", Q("127.0.0.1")}, {"Command Port", Q(busy)}, {"Log Activity", "dword:00000001"},
              {"Input IP Address", Q("127.0.0.1")}, {"Input Port", Q("1")}});
    ChildProcess relay(QEL_CORVANE, {}, Env());
    // No timeout is given: the relay is expected to exit by itself.
    const auto code = relay.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(relay.Stderr().find("Service failed on execute: "), std::string::npos);
    const std::string activity = ReadFile(Dir.File("Qel_Corvane.log"));
    EXPECT_EQ(activity.rfind("---- [] ---- Qel_Corvane started at: ", 0), 0u);
    // The only CRLF is in the last two characters, so the activity log holds exactly the start
    // header line.
    EXPECT_EQ(activity.find("\r\n"), activity.size() - 2);
}

TEST_F(ServiceProcessTest, UnknownCodePageOrSwitchIsAClearStartError)
{
    // A code page the program does not know makes the start fail, and the error names the
    // variable.
    ChildProcess badPage(QEL_CORVANE, {}, {{"QEL_CODEPAGE", "437"}, {"QEL_CORVANE_HOME", Dir.Path().string()},
                                           {"QEL_REGISTRY", Dir.File("HKLM.reg").string()}});
    EXPECT_NE(badPage.Wait(), 0);
    EXPECT_NE(badPage.Stderr().find("QEL_CODEPAGE"), std::string::npos);
    // A misspelled install switch is refused, and the message names it.
    ChildProcess badSwitch(QEL_CORVANE, {"-INSTAL"}, Env());
    EXPECT_NE(badSwitch.Wait(), 0);
    EXPECT_NE(badSwitch.Stderr().find("INSTAL"), std::string::npos);
}

TEST(ServiceDefaults, BuiltInDefaultsListenOnTheCommandPort)
{
    // In a network namespace of its own, nothing else holds the built-in command port 45000.
    QEL_RUN_IN_OWN_NETWORK();
    TempDir dir;
    ChildProcess relay(QEL_CORVANE, {},
                       {{"QEL_CORVANE_HOME", dir.Path().string()}, {"QEL_REGISTRY", dir.File("HKLM.reg").string()}});
    LineClient command;
    ASSERT_TRUE(command.Connect(45000, 5s, "localhost"));
    EXPECT_EQ(command.ReadLine(), "Qel Corvane Command Port");
    command.SendLine("$SETTINGS");
    const auto lines = command.ReadLinesUntilQuiet();
    // $SETTINGS gives ten lines. The checks pin the access code, the command socket, the input
    // client and the upstream at their built-in values.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "[SOURCE:Set email]");
    EXPECT_EQ(lines[1], "[CommandSocket Set to:Localhost:45000]");
    EXPECT_EQ(lines[3], "[InputClient Set to:localhost:50000]");
    EXPECT_EQ(lines[5], "[OutputClient Set to:live.qelcorvane.example:51000]");
    relay.Terminate();
    EXPECT_EQ(relay.Wait(), 0);
}

}  // namespace
}  // namespace qel::test
