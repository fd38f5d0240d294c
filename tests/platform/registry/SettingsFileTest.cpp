// How the settings files sit on disk: owner-only whatever mode they had, the
// owner kept when replaced, no temporary file left for good, and no update
// lost between two writers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini/IniFile.h"
#include "platform/registry/AtomicFile.h"
#include "platform/registry/Registry.h"
#include "tests/platform/registry/TempDirTest.h"

namespace qel::reg {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane";

struct stat StatOf(const fs::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

class SettingsFileTest : public test::TempDirTest {};

TEST_F(SettingsFileTest, SettingsFilesAreOwnerOnlyWhateverModeTheyHadAndKeepTheirOwner)
{
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kKey, true));
    registry.WriteString("AccessCode", "secret");
    const fs::path iniPath = Dir() / "Qel_Corvane.ini";
    ini::TIniFile ini(iniPath.string());
    ini.WriteString("live.qelcorvane.example", "AccessCode", "secret");
    EXPECT_EQ(StatOf(RegistryPath()).st_mode & 07777, 0600u);
    EXPECT_EQ(StatOf(iniPath).st_mode & 07777, 0600u);

    // Made readable by all by hand (or by "cat >" under a loose umask): the
    // next save takes that back, as the files hold the access code.
    for (const unsigned loose : {0644u, 0666u, 0640u, 0604u}) {
        ASSERT_EQ(::chmod(RegistryPath().c_str(), loose), 0);
        ASSERT_EQ(::chmod(iniPath.c_str(), loose), 0);
        registry.WriteString("AccessCode", "other");
        ini.WriteString("live.qelcorvane.example", "AccessCode", "other");
        EXPECT_EQ(StatOf(RegistryPath()).st_mode & 07777, 0600u) << std::oct << loose;
        EXPECT_EQ(StatOf(iniPath).st_mode & 07777, 0600u) << std::oct << loose;
    }

    // Root saving in the service user's directory keeps that user the owner.
    if (::geteuid() == 0) {
        const fs::path dir = fs::path(RegistryPath()).parent_path();
        ASSERT_EQ(::chown(dir.c_str(), 4321, 4322), 0);
        ASSERT_EQ(::chown(RegistryPath().c_str(), 4321, 4322), 0);
        registry.WriteString("AccessCode", "third");
        const struct stat after = StatOf(RegistryPath());
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 4322u);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(registry.ReadString("AccessCode"), "third");
    }
}

TEST_F(SettingsFileTest, TemporaryFilesLeftByAKilledSaveAreRemovedAtTheNextSave)
{
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kKey, true));
    const fs::path dir = fs::path(RegistryPath()).parent_path();
    // Ours (as mkstemp names them) and others that merely look alike.
    const std::vector<std::string> ours = {".HKLM.reg.a1B2c3", ".HKLM.reg.ZZZZZZ"};
    const std::vector<std::string> others = {".HKLM.reg.abc", ".HKLM.reg.a1B2c3d", ".HKLM.reg.a-b2c3",
                                             "HKLM.reg.a1B2c3", ".other.reg.a1B2c3", ".HKLM.reg.lock"};
    for (const auto& name : ours) test::WriteFile(dir / name, "half a save");
    for (const auto& name : others) test::WriteFile(dir / name, "not ours");
    registry.WriteInteger("TimeOut", 3);
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST_F(SettingsFileTest, TwoWritersOfTheRegistryFileNeverLoseAnUpdate)
{
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey(kKey, true));
    }
    constexpr int kWriters = 4;
    constexpr int kValues = 25;
    // Each writer has its own open file (as another process would): the
    // lock is per open file, so threads contend exactly like processes.
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            TRegistry registry;
            registry.OpenKey(kKey, false);
            for (int v = 0; v < kValues; ++v) registry.WriteInteger("W" + std::to_string(w) + "V" + std::to_string(v), v);
        });
    }
    for (auto& writer : writers) writer.join();
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKey(kKey, false));
    for (int w = 0; w < kWriters; ++w)
        for (int v = 0; v < kValues; ++v)
            EXPECT_EQ(reader.ReadInteger("W" + std::to_string(w) + "V" + std::to_string(v)), v) << w << " " << v;
}

TEST_F(SettingsFileTest, ALockHeldTooLongIsAClearError)
{
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kKey, true));
    TFileLock held(RegistryPath());
    std::string error;
    std::thread other([&] {
        try {
            TFileLock second(RegistryPath(), std::chrono::milliseconds(50));
        } catch (const std::system_error& e) {
            error = e.what();
        }
    });
    other.join();
    EXPECT_NE(error.find("another writer holds the lock on"), std::string::npos) << error;
}

// Root runs -INSTALL and -UNINSTALL in the service user's directory, the
// service itself runs as that user: both must be able to take the lock.
TEST_F(SettingsFileTest, RootsLockFileInTheServiceUsersDirectoryGoesToThatUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a directory as another user";
    const fs::path dir = fs::path(RegistryPath()).parent_path();
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 4321, 4322), 0);
    { TFileLock first(RegistryPath()); }
    const struct stat lock = StatOf(dir / ".HKLM.reg.lock");
    EXPECT_EQ(lock.st_uid, 4321u);
    EXPECT_EQ(lock.st_gid, 4322u);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_NO_THROW(TFileLock again(RegistryPath()));

    // Someone else's file in its place is still refused.
    ASSERT_EQ(::chown((dir / ".HKLM.reg.lock").c_str(), 4400, 4400), 0);
    EXPECT_THROW(TFileLock refused(RegistryPath()), std::system_error);
}

// A user other than root never takes another user's lock file, not even in
// that user's own directory: that user could hold it for ever.
TEST_F(SettingsFileTest, AnotherUsersLockFileIsNeverTakenEvenInThatUsersDirectory)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    const fs::path dir = fs::path(RegistryPath()).parent_path();
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 4400, 4400), 0);
    ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
    WriteAll(dir / ".HKLM.reg.lock", "");
    ASSERT_EQ(::chown((dir / ".HKLM.reg.lock").c_str(), 4400, 4400), 0);
    ASSERT_EQ(::chmod((dir / ".HKLM.reg.lock").c_str(), 0666), 0);

    // As user 4321, in a child so that this process stays root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 3;
        if (::setgid(4321) == 0 && ::setuid(4321) == 0) {
            try {
                TFileLock taken(RegistryPath(), std::chrono::milliseconds(0));
                code = 1;
            } catch (const std::system_error&) {
                code = 0;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 3: could not become the user";
}

}  // namespace
}  // namespace qel::reg
