// The logs against what peers can push: every line bounded in length, lines
// from one source bounded in rate, the day's input log bounded in size. The
// time is the fixture's clock: a tick is a direct HealthCheck() call.

#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

using LogsTest = FedFixture;

TEST_F(LogsTest, LongRedirectEchoesAreCutAndAFewASecondWritten)
{
    StartWith();
    const auto before = ActivityLog().size();
    Client command(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return command.Lines.size() == 1; }));
    const std::string redirect = "$REDIRECT 127.0.0.1 1 " + std::string(60 * 1024, 'R');
    for (int i = 0; i < 20; ++i) command.Socket.SendLine(redirect);
    command.Socket.SendLine("$CODE");
    ASSERT_TRUE(PumpUntil([&] { return command.Lines.size() == 2; }));

    std::string log = ActivityLog();
    EXPECT_EQ(Count(log, " more bytes not written)"), 5u) << log.size();
    EXPECT_LT(log.size() - before, 8u * 1024u);
    // The tick says how many were held back, once.
    Module->HealthCheck();
    Module->HealthCheck();
    log = ActivityLog();
    EXPECT_EQ(Count(log, "] CommandSocket: 15 more lines about commands not written"), 1u) << log.substr(before);

    // A second later the next ones are written again.
    Now += std::chrono::seconds(1);
    command.Socket.SendLine(redirect);
    command.Socket.SendLine("$CODE");
    ASSERT_TRUE(PumpUntil([&] { return command.Lines.size() == 3; }));
    EXPECT_EQ(Count(ActivityLog(), " more bytes not written)"), 6u);
}

TEST_F(LogsTest, TheInputLogStopsAtItsDailyLimitWithOneLineAndGoesOnWhenRaisedOrTheNextDay)
{
    StartWith({{"Input Log Limit", Dword(1)}});
    const std::string line = std::string(1022, 'x') + "\r\n";
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += line;
    // 1.5 MiB in, 1 MiB allowed.
    for (int i = 0; i < 6; ++i) Feed.Send(burst);
    const std::filesystem::path today = Home / "Qel_Corvane_2026-12-12.log";
    const std::string full = "has reached its daily limit of 1 MB";
    ASSERT_TRUE(PumpUntil([&] { return ActivityLog().find(full) != std::string::npos; })) << ActivityLog();
    Pump();
    Module->FlushInputLog();
    // Filled to the limit with whole lines.
    EXPECT_LE(std::filesystem::file_size(today), 1024u * 1024u);
    EXPECT_GT(std::filesystem::file_size(today), 1024u * 1024u - line.size());
    EXPECT_TRUE(ReadFile(today).ends_with("\r\n"));
    for (int i = 0; i < 2; ++i) Feed.Send(burst);
    Pump();
    EXPECT_EQ(Count(ActivityLog(), full), 1u);

    // Raised by editing the key and "$RELOAD": the same day's log goes on.
    Values values = LoopbackValues(Feed.Port(), Upstream.Port());
    values["Input Log Limit"] = Dword(4);
    WriteRegistry(values);
    Command("$RELOAD", 1);
    Feed.Send("$L,after the raise\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ActivityLog().find("is written again") != std::string::npos; }));
    Module->FlushInputLog();
    EXPECT_NE(ReadFile(today).find("$L,after the raise\r\n"), std::string::npos);

    // The next day's file starts below the limit.
    values["Input Log Limit"] = Dword(1);
    WriteRegistry(values);
    Command("$RELOAD", 1);
    for (int i = 0; i < 8; ++i) Feed.Send(burst);
    ASSERT_TRUE(PumpUntil([&] { return Count(ActivityLog(), full) == 2; }));
    Now = FromUtc(2026, 12, 13, 0, 0, 1);
    Module->HealthCheck();
    Feed.Send("$L,the next day\r\n");
    Pump();
    Module->FlushInputLog();
    EXPECT_NE(ReadFile(Home / "Qel_Corvane_2026-12-13.log").find("$L,the next day\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
