// Another local user against the real relay's settings files, one row per
// way in: what is planted beside the relay while it runs (a link, a huge
// file, a held lock), the command sent, the reply's start, the activity log,
// and what the planted files hold afterwards. The relay never waits: the
// consumer's feed goes on within a second throughout.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <thread>

#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// The user the planted files belong to when the test runs as root.
constexpr uid_t kOtherUser = 65534;

struct HostileFileCase {
    const char* Name;
    // Plants the files in the relay's home while it runs.
    std::function<void(const fs::path& home, std::vector<std::unique_ptr<ChildProcess>>& holders)> Plant;
    std::string Sent;
    std::string ReplyStart;
    std::vector<std::string> Logged;
    // Checks the files afterwards.
    std::function<void(const fs::path& home)> Check = [](const fs::path&) {};
    bool NeedsRoot = false;
};

void PrintTo(const HostileFileCase& c, std::ostream* out) { *out << c.Name; }

// A file of the other user, mode 0666, that a link is planted to.
void PlantLinkToVictim(const fs::path& home, const std::string& name)
{
    const fs::path victim = home / ("victim-" + name);
    WriteFile(victim, "victim's\n");
    ASSERT_EQ(::chown(victim.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    fs::remove(home / name);
    fs::create_symlink(victim, home / name);
}

void ExpectVictimUntouched(const fs::path& home, const std::string& name)
{
    const fs::path victim = home / ("victim-" + name);
    EXPECT_EQ(ReadFile(victim), "victim's\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

class HostileFilesTest : public FaultFixture, public ::testing::WithParamInterface<HostileFileCase> {};

TEST_P(HostileFilesTest, NeitherSteeredNorStalled)
{
    const HostileFileCase& c = GetParam();
    if (c.NeedsRoot && ::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
    LineClient consumer;
    StartAllWithConsumer(consumer);

    std::vector<std::unique_ptr<ChildProcess>> holders;
    c.Plant(Home, holders);
    ASSERT_TRUE(Command.SendLine(c.Sent));
    const auto reply = Command.ReadLine(1s);
    ASSERT_TRUE(reply.has_value()) << "no reply within a second";
    EXPECT_TRUE(reply->starts_with(c.ReplyStart)) << *reply;
    // The feed never stopped.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(consumer.ReadLine(1s).has_value());
    const std::string log = ActivityLog();
    for (const std::string& text : c.Logged) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        EXPECT_EQ(log.find(text), log.rfind(text)) << "said more than once: " << text;
    }
    for (auto& holder : holders) holder->Kill();
    c.Check(Home);
    ExpectRelaying(1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileFilesTest,
    ::testing::Values(
        // Links to another user's files: never followed, nothing taken over.
        HostileFileCase{"SettingsFilesLinkedToAnotherUsersFiles",
                        [](const fs::path& home, auto&) {
                            PlantLinkToVictim(home, "HKLM.reg");
                            PlantLinkToVictim(home, "Qel_Corvane.ini");
                        },
                        "$SET CODE secret@example.com", "[SOURCE:secret@example.com]", {},
                        [](const fs::path& home) {
                            ExpectVictimUntouched(home, "HKLM.reg");
                            ExpectVictimUntouched(home, "Qel_Corvane.ini");
                            // The INI link was replaced by a file of the relay's own.
                            struct stat st {};
                            ASSERT_EQ(::lstat((home / "Qel_Corvane.ini").c_str(), &st), 0);
                            EXPECT_TRUE(S_ISREG(st.st_mode));
                            EXPECT_EQ(st.st_uid, ::geteuid());
                            EXPECT_EQ(st.st_mode & 07777, 0600u);
                        },
                        true},
        HostileFileCase{"IniLinkedToDevZero",
                        [](const fs::path& home, auto&) {
                            fs::remove(home / "Qel_Corvane.ini");
                            fs::create_symlink("/dev/zero", home / "Qel_Corvane.ini");
                        },
                        "$RELOAD", "[Service Settings Reloaded]", {}},
        HostileFileCase{"IniOverAMegabyte",
                        [](const fs::path& home, auto&) {
                            WriteFile(home / "Qel_Corvane.ini", std::string(2 * 1024 * 1024, ';'));
                        },
                        "$RELOAD",
                        "[ERROR:$RELOAD - Saving the access code to the INI file failed: INI file: refusing to read",
                        {"] Saving the access code to the INI file failed: INI file: refusing to read"}},
        // A lock held elsewhere: the save fails at once and says so.
        HostileFileCase{"SettingsLockHeldByAnotherProcess",
                        [](const fs::path& home, auto& holders) {
                            holders.push_back(std::make_unique<ChildProcess>(
                                "/usr/bin/flock", std::vector<std::string>{(home / ".HKLM.reg.lock").string(), "sleep",
                                                                           "30"}));
                            std::this_thread::sleep_for(300ms);
                        },
                        "$SET CODE next", "[ERROR:$SET CODE next - Saving the settings failed: registry file: another writer holds the lock on",
                        {"] Saving the settings failed: registry file: another writer holds the lock on"}},
        // Locking the directory, as any user who can open it may, stalls nothing.
        HostileFileCase{"DirectoryLockedByAnotherProcess",
                        [](const fs::path& home, auto& holders) {
                            holders.push_back(std::make_unique<ChildProcess>(
                                "/usr/bin/flock", std::vector<std::string>{home.string(), "sleep", "30"}));
                            std::this_thread::sleep_for(300ms);
                        },
                        "$SET CODE next", "[SOURCE:next]", {}}),
    [](const ::testing::TestParamInfo<HostileFileCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace qel::test
