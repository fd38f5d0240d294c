#include "platform/service_host/ServiceHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/registry/Registry.h"
#include "tests/platform/registry/TempDirTest.h"

extern char** environ;

namespace qel::svc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// The test program as a child process, its output in files of the test's directory.
class TChild {
public:
    TChild(const std::vector<std::string>& args, const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr")
    {
        std::vector<char*> argv{const_cast<char*>(QEL_TEST_SERVICE_PROGRAM)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~TChild()
    {
        if (spawned_ && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool Spawned() const { return spawned_; }
    pid_t Pid() const { return pid_; }
    std::string Out() const { return test::TempDirTest::ReadAll(out_); }
    std::string Err() const { return test::TempDirTest::ReadAll(err_); }

    // The exit code, or -1 when the child did not end in time (it is killed then).
    int Wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    bool WaitForOutput(const std::string& text) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    bool spawned_ = false;
    bool exited_ = false;
};

struct TRun {
    int exitCode;
    std::string out;
    std::string err;
};

class ServiceHostTest : public test::TempDirTest {
protected:
    void TearDown() override
    {
        for (const char* name : {"QEL_CORVANE_HOME", "QEL_CODEPAGE", "QEL_TEST_SERVICE"}) ::unsetenv(name);
        TempDirTest::TearDown();
    }

    TRun Run(const std::vector<std::string>& args)
    {
        TChild child(args, dir_);
        if (!child.Spawned()) {
            ADD_FAILURE() << "cannot start " << QEL_TEST_SERVICE_PROGRAM;
            return {-1, "", ""};
        }
        const int exitCode = child.Wait();
        return {exitCode, child.Out(), child.Err()};
    }

    fs::path UnitPath() const { return dir_ / "systemd" / "QelTestService.service"; }
    static std::string Key() { return ServiceKey("QelTestService"); }
};

TEST_F(ServiceHostTest, InstallWritesTheUnitAndTheKeyAndUninstallRemovesBoth)
{
    const fs::path home = dir_ / "home dir";
    ::setenv("QEL_CORVANE_HOME", home.c_str(), 1);
    ::setenv("QEL_CODEPAGE", "65001", 1);
    const std::string exe = fs::canonical(QEL_TEST_SERVICE_PROGRAM).string();

    const TRun install = Run({"-INSTALL"});
    EXPECT_EQ(install.exitCode, 0) << install.err;
    EXPECT_EQ(install.out, "created\nafter install\nService installed successfully\ndestroyed\n");
    EXPECT_EQ(ReadAll(UnitPath()), "[Unit]\nDescription=Qel Test Service\nAfter=network.target\n\n"
                                   "[Service]\nType=simple\nExecStart=" + exe + "\nKillSignal=SIGTERM\nRestart=on-failure\n"
                                   "Environment=\"QEL_CORVANE_HOME=" + home.string() + "\"\n"
                                   "Environment=QEL_REGISTRY=" + RegistryPath() + "\nEnvironment=QEL_CODEPAGE=65001\n\n"
                                   "[Install]\nWantedBy=multi-user.target\n");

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
        EXPECT_EQ(run.out, "") << "the module must not be created";
        EXPECT_NE(run.err.find(args.back()), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "systemd"));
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
    EXPECT_EQ(ReadAll(RegistryPath()), broken);
}

TEST_F(ServiceHostTest, AStopSignalEndsTheForegroundRunAndTheModuleIsDestroyed)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TChild child({}, dir_);
        ASSERT_TRUE(child.Spawned());
        ASSERT_TRUE(child.WaitForOutput("running\n")) << child.Err();
        ASSERT_EQ(::kill(child.Pid(), signal), 0);
        EXPECT_EQ(child.Wait(), 0) << child.Err();
        EXPECT_EQ(child.Out(), "created\nrunning\nterminated\ndestroyed\n");
    }
}

TEST_F(ServiceHostTest, AnExceptionFromTheMainSequenceIsReportedAndFailsTheRun)
{
    ::setenv("QEL_TEST_SERVICE", "throw", 1);
    const TRun run = Run({});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.err, "Service failed on execute: broken on purpose\n");
    EXPECT_EQ(run.out, "created\ndestroyed\n");
}

}  // namespace
}  // namespace qel::svc
