/*
 * Runs the built test service as a child process and checks how the service host drives it: the
 * switches it accepts, the systemd unit and registry key that an install writes and an uninstall
 * removes, the refusals that come before anything is written, and how a foreground run ends. The
 * service prints each step of its life, so an expected stdout such as "created\nafter
 * install\n...destroyed\n" fixes the order in which the host creates the module, calls its hooks
 * and destroys it.
 */
#include "platform/service_host/ServiceHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "platform/registry/Registry.h"
#include "tests/platform/registry/TempDirTest.h"
#include "tests/support/ChildProcess.h"

namespace qel::svc {
namespace {

namespace fs = std::filesystem;

struct TRun {
    int exitCode;
    std::string out;
    std::string err;
};

class ServiceHostTest : public test::TempDirTest {
protected:
    // Runs the test service to its end; the exit code is -1 when it did not end in time.
    static TRun Run(const std::vector<std::string>& args, const test::ChildProcess::Environment& env = {})
    {
        test::ChildProcess child(QEL_TEST_SERVICE_PROGRAM, args, env);
        // Wait gives no value when the child did not end in time, and value_or makes that -1, so a
        // hung run fails the exit-code checks.
        const std::optional<int> exitCode = child.Wait();
        return {exitCode.value_or(-1), child.Stdout(), child.Stderr()};
    }

    fs::path UnitPath() const { return Dir() / "systemd" / "QelTestService.service"; }
    static std::string Key() { return ServiceKey("QelTestService"); }
};

TEST_F(ServiceHostTest, InstallWritesTheUnitAndTheKeyAndUninstallRemovesBoth)
{
    // canonical gives the absolute path that both ExecStart and ImagePath are expected to hold.
    const std::string exe = fs::canonical(QEL_TEST_SERVICE_PROGRAM).string();

    const TRun install = Run({"-INSTALL"});
    EXPECT_EQ(install.exitCode, 0) << install.err;
    // "after install" comes from the ServiceAfterInstall hook and precedes the success message;
    // the Description value the hook writes is checked below.
    EXPECT_EQ(install.out, "created\nafter install\nService installed successfully\ndestroyed\n");
    EXPECT_EQ(test::ReadFile(UnitPath()), "[Service]\nExecStart=" + exe + "\nUser=nobody\n");

    reg::TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(Key(), false));
    EXPECT_EQ(registry.ReadString("DisplayName"), "Qel Test Service");
    EXPECT_EQ(registry.ReadString("ImagePath"), exe);
    EXPECT_EQ(registry.ReadInteger("Start"), 2);
    EXPECT_EQ(registry.ReadInteger("Type"), 0x10);
    EXPECT_EQ(registry.ReadInteger("ErrorControl"), 1);
    EXPECT_EQ(registry.ReadString("ObjectName"), "LocalSystem");
    EXPECT_EQ(registry.ReadString("Description"), "written after install");
    registry.CloseKey();

    // The switch may start with '/' or '-' and its letters may be in any case, as "/uninstall",
    // "-UNINSTALL" and "-Install" show.
    const TRun uninstall = Run({"/uninstall"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err;
    EXPECT_EQ(uninstall.out, "created\nService uninstalled successfully\ndestroyed\n");
    EXPECT_FALSE(fs::exists(UnitPath()));
    EXPECT_FALSE(registry.KeyExists(Key()));

    const TRun again = Run({"-UNINSTALL"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("not installed"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "created\ndestroyed\n");
}

TEST_F(ServiceHostTest, SilentSuppressesTheSuccessMessage)
{
    const TRun install = Run({"/SILENT", "-Install"});
    EXPECT_EQ(install.exitCode, 0) << install.err;
    EXPECT_EQ(install.out, "created\nafter install\ndestroyed\n");
    EXPECT_TRUE(fs::exists(UnitPath()));

    const TRun uninstall = Run({"-uninstall", "-silent"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err;
    EXPECT_EQ(uninstall.out, "created\ndestroyed\n");
    EXPECT_FALSE(fs::exists(UnitPath()));
}

TEST_F(ServiceHostTest, AnyOtherArgumentIsRefusedBeforeTheModuleExists)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-START"}, {"install"}, {"--install"}, {"-"}, {"-install", "extra"}, {"-INSTALL", "/UNINSTALL"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const TRun run = Run(args);
        EXPECT_NE(run.exitCode, 0);
        // Empty stdout means not even "created" was printed: the arguments are checked before the
        // factory builds the module.
        EXPECT_EQ(run.out, "") << "the module must not be created";
        EXPECT_NE(run.err.find(args.back()), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(Dir() / "systemd"));
    EXPECT_FALSE(fs::exists(RegistryPath()));
}

TEST_F(ServiceHostTest, AnInstallOnAMalformedRegistryFileFailsAndWritesNothing)
{
    const std::string broken = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\n";
    WriteAll(RegistryPath(), broken);
    const TRun run = Run({"-install"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find(RegistryPath() + ", line 3"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "created\ndestroyed\n");
    EXPECT_FALSE(fs::exists(UnitPath()));
    // The broken file is left byte for byte as it was.
    EXPECT_EQ(test::ReadFile(RegistryPath()), broken);
}

TEST_F(ServiceHostTest, TheProgramPathIsQuotedForExecStart)
{
    const fs::path dir = Dir() / "100% the $HOME dir";
    fs::create_directories(dir);
    const fs::path exe = dir / "service";
    fs::copy_file(QEL_TEST_SERVICE_PROGRAM, exe);
    test::ChildProcess child(exe.string(), {"-INSTALL"}, {});
    EXPECT_EQ(child.Wait(), 0) << child.Stderr();
    // The whole path is quoted, each '%' doubled and each '$' doubled: "100% the $HOME dir"
    // becomes "100%% the $$HOME dir".
    EXPECT_EQ(test::ReadFile(UnitPath()),
              "[Service]\nExecStart=\"" + (Dir() / "100%% the $$HOME dir" / "service").string() + "\"\nUser=nobody\n");
}

// A program that someone other than root could replace is never registered.
TEST_F(ServiceHostTest, InstallRefusesAProgramThatAnotherUserCouldReplace)
{
    struct TCase {
        const char* what;
        fs::perms dirPerms;
        fs::perms filePerms;
        const char* reason;  // empty: the install goes ahead
    };
    using P = fs::perms;
    const P dir755 = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    const P file755 = dir755;
    // Adding others_write to 0755 gives the 0757 in the first reason, group_write gives 0775; the
    // sticky directory with every permission is accepted, as there other users cannot replace a
    // file they do not own.
    const TCase cases[] = {
        {"directory writable by every user", dir755 | P::others_write, file755, "is writable by every user (mode 0757)"},
        {"directory writable by its group", dir755 | P::group_write, file755, "is writable by its group (mode 0775)"},
        {"program writable by its group", dir755, file755 | P::group_write, "is writable by its group (mode 0775)"},
        {"sticky directory writable by all", dir755 | P::all | P::sticky_bit, file755, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = Dir() / "bin";
        const fs::path exe = dir / "service";
        fs::create_directories(dir);
        fs::copy_file(QEL_TEST_SERVICE_PROGRAM, exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, c.filePerms);
        fs::permissions(dir, c.dirPerms);
        test::ChildProcess child(exe.string(), {"-INSTALL"}, {});
        const std::optional<int> exitCode = child.Wait();
        if (*c.reason == '\0') {
            EXPECT_EQ(exitCode, 0) << child.Stderr();
            EXPECT_TRUE(fs::exists(UnitPath()));
        } else {
            EXPECT_EQ(exitCode, 1);
            // The culprit is "it" when the program itself is group-writable, otherwise the
            // directory path; the third case expects "refusing to register <exe>: it is writable
            // by its group (mode 0775), ...".
            const std::string culprit = fs::perms::none != (c.filePerms & P::group_write) ? "it" : dir.string();
            EXPECT_NE(child.Stderr().find("refusing to register " + exe.string() + ": " + culprit + " " + c.reason +
                                          ", so a user other than root could replace the program"),
                      std::string::npos)
                << child.Stderr();
            EXPECT_FALSE(fs::exists(UnitPath()));
            EXPECT_FALSE(fs::exists(RegistryPath()));
        }
        fs::remove_all(UnitPath().parent_path());
        fs::permissions(dir, dir755);
        fs::remove_all(dir);
    }
}

TEST_F(ServiceHostTest, AStopSignalEndsTheForegroundRunAndTheModuleIsDestroyed)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        test::ChildProcess child(QEL_TEST_SERVICE_PROGRAM);
        // Waiting for "running" makes the signal arrive once ServiceExecute has reached the event
        // loop, not during start-up.
        ASSERT_TRUE(child.WaitForLine("running")) << child.Stderr();
        ASSERT_EQ(::kill(child.Pid(), signal), 0);
        EXPECT_EQ(child.Wait(), 0) << child.Stderr();
        EXPECT_EQ(child.Stdout(), "created\nrunning\nterminated\ndestroyed\n");
    }
}

TEST_F(ServiceHostTest, AnExceptionFromTheMainSequenceIsReportedAndFailsTheRun)
{
    // QEL_TEST_SERVICE=throw makes ServiceExecute throw before "running"; the host prints the
    // exception's text on stderr, still destroys the module and exits non-zero.
    const TRun run = Run({}, {{"QEL_TEST_SERVICE", "throw"}});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.err, "Service failed on execute: broken on purpose\n");
    EXPECT_EQ(run.out, "created\ndestroyed\n");
}

}  // namespace
}  // namespace qel::svc
