// How the settings files sit on disk: owner-only when new, mode and owner
// kept when replaced, no temporary file left for good, and no update lost
// between two writers.

#include <gtest/gtest.h>

#include <sys/stat.h>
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

TEST_F(SettingsFileTest, NewSettingsFilesAreOwnerOnlyAndAnExistingFileKeepsItsModeAndOwner)
{
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kKey, true));
    registry.WriteString("AccessCode", "secret");
    ini::TIniFile ini((Dir() / "Qel_Corvane.ini").string());
    ini.WriteString("live.qelcorvane.example", "AccessCode", "secret");
    EXPECT_EQ(StatOf(RegistryPath()).st_mode & 07777, 0600u);
    EXPECT_EQ(StatOf(Dir() / "Qel_Corvane.ini").st_mode & 07777, 0600u);

    // An operator's choice of mode (and, where we may, owner) survives a save.
    ASSERT_EQ(::chmod(RegistryPath().c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(RegistryPath().c_str(), 4321, 4322), 0);
    }
    registry.WriteString("AccessCode", "other");
    const struct stat after = StatOf(RegistryPath());
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 4322u);
    }
    EXPECT_EQ(registry.ReadString("AccessCode"), "other");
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

}  // namespace
}  // namespace qel::reg
