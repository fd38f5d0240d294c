// What the real Qel_Corvane program says about itself: one line when it has
// started and one when it has stopped, --help and --version.

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ServiceKeyFile.h"
#include "tests/support/TempDir.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary directory that serves as the home, the log directory, the
// registry file's location and the systemd unit directory, so every path the program prints can be
// predicted from it.
class ServiceInfoTest : public ::testing::Test {
protected:
    // The logs subdirectory is made before any start, so the log path the program prints and its
    // log files have a directory to point at.
    ServiceInfoTest() { std::filesystem::create_directory(Dir.File("logs")); }
    // Every run here shares this environment; a test that needs another registry path copies it
    // and changes only that entry.
    ChildProcess::Environment Env() const
    {
        return {{"QEL_CORVANE_HOME", Dir.Path().string()},
                {"QEL_CORVANE_LOGS", Dir.File("logs").string()},
                {"QEL_REGISTRY", Dir.File("HKLM.reg").string()},
                {"QEL_SYSTEMD_DIR", Dir.Path().string()}};
    }
    TempDir Dir;
};

TEST_F(ServiceInfoTest, AStartSaysWhereItListensConnectsAndKeepsItsFilesAndAStopSaysSo)
{
    // Free loopback ports for the command port and the output server. They are kept as decimal
    // text because both the key values and the expected start line take text.
    const std::string command = std::to_string(FreeLoopbackPort());
    const std::string output = std::to_string(FreeLoopbackPort());
    WriteServiceKey(Dir.File("HKLM.reg"), {{"Input IP Address", "\"127.0.0.1\""},
                                           {"Input Port", "\"1\""},
                                           {"Output IP Address", "\"127.0.0.1\""},
                                           {"Output Port", "\"2\""},
                                           {"Output Server IP", "\"127.0.0.1\""},
                                           {"Output Server Port", "\"" + output + "\""},
                                           {"Command Address", "\"127.0.0.1\""},
                                           {"Command Port", "\"" + command + "\""},
                                           {"Log Activity", "dword:00000001"}});
    ChildProcess relay(QEL_CORVANE, {}, Env());
    // The start line is the first line on stderr. Waiting for its newline means the whole line is
    // there before it is compared.
    ASSERT_TRUE(relay.WaitForOutput("\n", 10s));
    const std::string dir = Dir.Path().string();
    // The line names the command port, the feed, the upstream, the output server, the log
    // directory with both log switches, and both settings files, all from the key written above.
    EXPECT_EQ(relay.Stderr(), "Qel Corvane started: command port 127.0.0.1:" + command +
                                  ", feed 127.0.0.1:1, upstream 127.0.0.1:2, output server 127.0.0.1:" + output +
                                  "; logs in " + dir + "/logs (activity log on, input log off), settings in " + dir +
                                  "/HKLM.reg and " + dir + "/Qel_Corvane.ini\n");
    relay.Terminate();
    EXPECT_EQ(relay.Wait(), 0);
    // The stop line follows the start line, so it is checked as the tail of stderr after a
    // newline.
    EXPECT_TRUE(relay.Stderr().ends_with("\nQel Corvane stopped.\n")) << relay.Stderr();
}

TEST_F(ServiceInfoTest, WithoutAKeyTheStartLineSaysNothingIsKeptAndHowToCreateTheKey)
{
    // A local run by hand, without a key: the built-in command port 45000,
    // free in a network of the test's own.
    QEL_RUN_IN_OWN_NETWORK();
    // The environment is the same except for the registry, which points into a state directory
    // that does not exist yet, so no key can be found there.
    ChildProcess::Environment env = Env();
    for (auto& [name, value] : env)
        if (name == "QEL_REGISTRY") value = Dir.File("state/HKLM.reg").string();
    ChildProcess relay(QEL_CORVANE, {}, env);
    ASSERT_TRUE(relay.WaitForOutput("\n", 10s));
    const std::string file = Dir.File("state/HKLM.reg").string();
    const std::string line = relay.Stderr();
    // The advice ends in a shell command that makes the directory and writes a registry export
    // header with the service key's section.
    const std::string advice = "; no service key there, so changes to the settings are not kept: create it with mkdir -p " +
                               Dir.File("state").string() +
                               " && printf '%s\\n\\n[%s]\\n' 'Windows Registry Editor Version 5.00' "
                               "'HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane' > " +
                               file + "\n";
    EXPECT_TRUE(line.ends_with(advice)) << line;
    relay.Terminate();
    EXPECT_EQ(relay.Wait(), 0);

    // The command it gives makes a key that the next start uses.
    const std::string create = line.substr(line.find("create it with ") + 15);
    // The text after "create it with " (15 characters) is run as a shell command, up to but not
    // including the trailing newline.
    ChildProcess shell("/bin/sh", {"-c", create.substr(0, create.size() - 1)});
    ASSERT_EQ(shell.Wait(), 0) << shell.Stderr();
    ChildProcess again(QEL_CORVANE, {}, env);
    ASSERT_TRUE(again.WaitForOutput("\n", 10s));
    // With that file in place, the second start finds the key and gives no such advice.
    EXPECT_EQ(again.Stderr().find("no service key"), std::string::npos) << again.Stderr();
    again.Terminate();
    EXPECT_EQ(again.Wait(), 0);
}

TEST_F(ServiceInfoTest, HelpAndVersionAnswerInEverySpellingAndExitZero)
{
    // Every spelling must exit 0 and print the usage, the install switch, both environment
    // variables and the three paths derived from this environment.
    for (const char* help : {"--help", "-HELP", "/help", "-h", "/?"}) {
        ChildProcess run(QEL_CORVANE, {help}, Env());
        EXPECT_EQ(run.Wait(), 0) << help;
        const std::string text = run.Stdout();
        for (const std::string& part : {std::string("usage: Qel_Corvane"), std::string("-INSTALL"),
                                        std::string("QEL_CORVANE_HOME"), std::string("QEL_CODEPAGE"),
                                        "settings       " + Dir.File("HKLM.reg").string(),
                                        "activity log   " + Dir.File("logs").string() + "/Qel_Corvane.log",
                                        "systemd unit   " + Dir.File("QelCorvane.service").string()})
            EXPECT_NE(text.find(part), std::string::npos) << help << ": " << part;
        // Printing help must not create the registry file.
        EXPECT_FALSE(std::filesystem::exists(Dir.File("HKLM.reg"))) << "help touched the settings";
    }
    for (const char* version : {"--version", "-VERSION"}) {
        ChildProcess run(QEL_CORVANE, {version}, Env());
        EXPECT_EQ(run.Wait(), 0) << version;
        EXPECT_EQ(run.Stdout(), "Qel_Corvane 1.0.0.41 (Qel Corvane relay service, Corvane)\n");
    }
    // An unknown switch exits with 2 and points to --help.
    ChildProcess wrong(QEL_CORVANE, {"--frobnicate"}, Env());
    EXPECT_EQ(wrong.Wait(), 2);
    EXPECT_NE(wrong.Stderr().find("--help says more"), std::string::npos) << wrong.Stderr();
}

}  // namespace
}  // namespace qel::test
