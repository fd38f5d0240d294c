// Another local user against the real relay's settings files, one row per
// way in: what is planted beside the relay while it runs (a link, a huge
// file, a held lock), the command sent, the reply's start, the activity log,
// and what the planted files hold afterwards. The relay never waits: the
// consumer's feed goes on within a second throughout.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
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
    // SIGHUP (as logrotate sends) after planting: the activity log is reopened.
    bool Hangup = false;
    // Said once in the system log.
    std::string SystemLogged = {};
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
    if (c.Hangup) {
        ASSERT_EQ(::kill(Relay->Pid(), SIGHUP), 0);
    }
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
    if (!c.SystemLogged.empty()) {
        // Standard error is a pipe: its last line may come a moment after the reply.
        Relay->WaitForOutput(c.SystemLogged, 2s);
        const std::string systemLog = Relay->Stderr();
        EXPECT_NE(systemLog.find(c.SystemLogged), std::string::npos) << c.SystemLogged << "\n" << systemLog;
        EXPECT_EQ(systemLog.find(c.SystemLogged), systemLog.rfind(c.SystemLogged)) << "said more than once";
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
        // Something other than a regular file of the relay's own in the
        // activity log's place when logrotate's SIGHUP reopens it: refused
        // at once (a pipe's open never waits for a reader, so nothing stalls
        // and no write can meet a reader that left), said once in the system
        // log, and the relay relays on.
        HostileFileCase{"ActivityLogReplacedByAPipeWithAReader",
                        [](const fs::path& home, auto& holders) {
                            fs::remove(home / "Qel_Corvane.log");
                            ASSERT_EQ(::mkfifo((home / "Qel_Corvane.log").c_str(), 0666), 0);
                            holders.push_back(std::make_unique<ChildProcess>(
                                "/bin/cat", std::vector<std::string>{(home / "Qel_Corvane.log").string()}));
                            std::this_thread::sleep_for(200ms);
                        },
                        "$CODE", "[SOURCE:", {}, [](const fs::path&) {}, false, true,
                        "Qel_Corvane.log: it is not a regular file; the activity log stays closed"},
        HostileFileCase{"ActivityLogReplacedByAPipeWithoutAReader",
                        [](const fs::path& home, auto&) {
                            fs::remove(home / "Qel_Corvane.log");
                            ASSERT_EQ(::mkfifo((home / "Qel_Corvane.log").c_str(), 0666), 0);
                        },
                        "$CODE", "[SOURCE:", {}, [](const fs::path&) {}, false, true,
                        "Qel_Corvane.log: it is not a regular file; the activity log stays closed"},
        HostileFileCase{"ActivityLogReplacedByADirectory",
                        [](const fs::path& home, auto&) {
                            fs::remove(home / "Qel_Corvane.log");
                            fs::create_directory(home / "Qel_Corvane.log");
                        },
                        "$CODE", "[SOURCE:", {}, [](const fs::path&) {}, false, true,
                        "Qel_Corvane.log: it is not a regular file; the activity log stays closed"},
        HostileFileCase{"ActivityLogLinkedToAnotherUsersFile",
                        [](const fs::path& home, auto&) { PlantLinkToVictim(home, "Qel_Corvane.log"); },
                        "$CODE", "[SOURCE:", {},
                        [](const fs::path& home) { ExpectVictimUntouched(home, "Qel_Corvane.log"); }, true, true,
                        "Qel_Corvane.log: it is a symbolic link; the activity log stays closed"},
        HostileFileCase{"ActivityLogReplacedByAnotherUsersFile",
                        [](const fs::path& home, auto&) {
                            fs::remove(home / "Qel_Corvane.log");
                            WriteFile(home / "Qel_Corvane.log", "victim's\n");
                            ASSERT_EQ(::chown((home / "Qel_Corvane.log").c_str(), kOtherUser, kOtherUser), 0);
                            ASSERT_EQ(::chmod((home / "Qel_Corvane.log").c_str(), 0666), 0);
                        },
                        "$CODE", "[SOURCE:", {},
                        [](const fs::path& home) { EXPECT_EQ(ReadFile(home / "Qel_Corvane.log"), "victim's\n"); },
                        true, true, "Qel_Corvane.log: it belongs to another user (uid 65534)"},
        // A key made readable by all by hand holds the access code: the next
        // save makes it the relay's alone again.
        HostileFileCase{"SettingsFilesMadeReadableByAll",
                        [](const fs::path& home, auto&) {
                            ASSERT_EQ(::chmod((home / "HKLM.reg").c_str(), 0644), 0);
                            WriteFile(home / "Qel_Corvane.ini", "[live.qelcorvane.example]\r\nAccessCode=old\r\n");
                            ASSERT_EQ(::chmod((home / "Qel_Corvane.ini").c_str(), 0666), 0);
                        },
                        "$SET CODE secret@example.com", "[SOURCE:secret@example.com]", {},
                        [](const fs::path& home) {
                            for (const char* name : {"HKLM.reg", "Qel_Corvane.ini"}) {
                                struct stat st {};
                                ASSERT_EQ(::stat((home / name).c_str(), &st), 0);
                                EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
                            }
                        }},
        // A settings directory that every user can write to is refused:
        // nothing is read from it or written to it.
        HostileFileCase{"SettingsDirectoryWritableByAll",
                        [](const fs::path& home, auto&) { ASSERT_EQ(::chmod(home.c_str(), 0777), 0); },
                        "$RELOAD", "[ERROR:$RELOAD - registry file: refusing the settings directory", {},
                        [](const fs::path& home) { ASSERT_EQ(::chmod(home.c_str(), 0700), 0); }},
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
