// The files the relay writes beside it, where someone may plant a symbolic
// link (the service runs as root): logs are never opened through one, and
// the relay goes on without that log. Files it makes are not world-readable.

#include <sys/stat.h>

#include <ctime>

#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

class FilesFaultTest : public FaultFixture {};

unsigned ModeOf(const std::filesystem::path& file)
{
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

TEST_F(FilesFaultTest, AnActivityLogPlantedAsASymbolicLinkIsRefusedAndRelayingGoesOn)
{
    const auto victim = Home / "victim";
    WriteFile(victim, "untouched\n");
    std::filesystem::create_symlink(victim, Home / "Qel_Corvane.log");
    ::umask(022);
    StartFeed();
    StartUpstream();
    StartRelay();
    ExpectRelaying();

    EXPECT_EQ(ReadFile(victim), "untouched\n");
    EXPECT_NE(Relay->Stderr().find("Opening the activity log failed: refusing to open activity log " + (Home / "Qel_Corvane.log").string() +
                                   ": it is a symbolic link"),
              std::string::npos)
        << Relay->Stderr();
    // What the relay makes itself: the input log 0640, the INI file (it
    // holds the access code) 0600.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    EXPECT_EQ(ModeOf(Home / ("Qel_Corvane_" + std::string(day) + ".log")), 0640u);
    EXPECT_EQ(ModeOf(Home / "Qel_Corvane.ini"), 0600u);

    // Asked for again, the log is refused again and the switch stays off.
    ASSERT_TRUE(Command.SendLine("$ENABLE ACTIVITYLOG"));
    ExpectStatus(0);
    EXPECT_EQ(ReadFile(victim), "untouched\n");
}

}  // namespace
}  // namespace qel::test
