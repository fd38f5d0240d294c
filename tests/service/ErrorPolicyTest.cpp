// The error policy for background steps: a log that cannot be opened is named
// in the system log and the activity log once when it starts failing, not
// again while it keeps failing, and once when it works again.

#include <filesystem>

#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

struct StepCase {
    const char* Name;
    const char* Step;      // as the logs name it
    const char* LogFile;   // planted as a symbolic link, in the home directory
    bool Midnight;         // tried by the day's roll-over, not by a command
    const char* Command;   // tried by this command otherwise
};

class ErrorPolicyTest : public CorvaneFixture, public ::testing::WithParamInterface<StepCase> {
protected:
    void Try(const StepCase& c)
    {
        if (c.Midnight) {
            Now += std::chrono::hours(24);
            Module->HealthCheck();
        } else {
            Command(c.Command, 0);
        }
    }
    Peer Feed{Loop, "Feed"};
    Peer Upstream{Loop, "Upstream"};
};

TEST_P(ErrorPolicyTest, AFailingStepIsLoggedOnceAndItsRecoveryOnce)
{
    const StepCase& c = GetParam();
    WriteRegistry(LoopbackValues(Feed.Port(), Upstream.Port()));
    Start();
    const std::filesystem::path planted = Home / (c.Midnight ? "Qel_Corvane_2026-12-13.log" : c.LogFile);
    std::filesystem::remove(planted);
    std::filesystem::create_symlink(Home / "elsewhere", planted);

    ::testing::internal::CaptureStderr();
    Try(c);
    // The roll-over is tried once a day: the second try is the same day's.
    if (c.Midnight) Now -= std::chrono::hours(24);
    Try(c);
    std::string systemLog = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(systemLog, std::string(c.Step) + " failed: refusing to open"), 1u) << systemLog;
    EXPECT_FALSE(std::filesystem::exists(Home / "elsewhere"));

    std::filesystem::remove(planted);
    ::testing::internal::CaptureStderr();
    Try(c);
    Try(c);
    systemLog = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(systemLog, std::string(c.Step) + " works again."), 1u) << systemLog;
    EXPECT_EQ(Count(systemLog, "failed"), 0u) << systemLog;
    // The activity log holds both lines once, with their time stamps.
    const std::string activity = ActivityLog();
    EXPECT_EQ(Count(activity, std::string("] ") + c.Step + " works again."), 1u) << activity;
    // A failing activity log cannot hold its own failure.
    const std::size_t failures = std::string(c.Step) == "Opening the activity log" ? 0 : 1;
    EXPECT_EQ(Count(activity, std::string("] ") + c.Step + " failed: "), failures) << activity;
    EXPECT_TRUE(Module->LogInput());
    EXPECT_TRUE(Module->LogActivity());
}

INSTANTIATE_TEST_SUITE_P(
    Logs, ErrorPolicyTest,
    ::testing::Values(
        StepCase{"EnableInputLog", "Opening the input log", "Qel_Corvane_2026-12-12.log", false, "$ENABLE INPUTLOG"},
        StepCase{"EnableActivityLog", "Opening the activity log", "Qel_Corvane.log", false, "$ENABLE ACTIVITYLOG"},
        StepCase{"InputLogAtMidnight", "Opening the input log", nullptr, true, nullptr}),
    [](const auto& row) { return std::string(row.param.Name); });

}  // namespace
}  // namespace qel::test
