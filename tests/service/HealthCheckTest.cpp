// The health check, tick by tick, against loopback peers.

#include <algorithm>

#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

class HealthCheckTest : public FedFixture {
protected:
    void Tick() { Module->HealthCheck(); }
};

// With TimeOut at 10 the input survives eleven silent ticks and is closed on the twelfth; the tick
// after that starts a new connection, so the state has left wsClosed before the pump reaches
// wsConnected.
TEST_F(HealthCheckTest, SilentInputIsClosedAtTimeoutPlusTwoTicksAndReconnectedAtTheNext)
{
    StartWith({{"TimeOut", Dword(10)}});
    Feed.Send("$F,1\r\n");
    Pump();
    // Each tick is followed by a short pump so that socket events raised by the health check are
    // handled before the state is read.
    for (int tick = 1; tick <= 11; ++tick) {
        Tick();
        Pump(std::chrono::milliseconds(5));
        ASSERT_EQ(Module->InputClient.State(), net::wsConnected) << "tick " << tick;
    }
    Tick();  // the 12th tick after the last line
    EXPECT_EQ(Module->InputClient.State(), net::wsClosed);
    Tick();
    // The tick after the close begins reconnecting, so the state is expected to be anything but
    // wsClosed, whether connecting or already connected.
    EXPECT_NE(Module->InputClient.State(), net::wsClosed);
    EXPECT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
}

TEST_F(HealthCheckTest, AnInputThatCannotBeStartedLeavesTheOtherStepsRunningAndIsLoggedOnce)
{
    StartWith({{"TimeOut", Dword(3)}});
    Tick();
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsConnected; }));
    // The port "abc" makes every start of the input fail while the output side still gets its
    // ticks.
    Module->InputClient.Close();
    Module->InputClient.SetPort("abc");
    ::testing::internal::CaptureStderr();
    // Eight ticks with TimeOut 3 are enough for the silent upstream to be timed out while the
    // input keeps failing to start.
    for (int tick = 0; tick < 8; ++tick) {
        Tick();
        Pump(std::chrono::milliseconds(5));
    }
    std::string systemLog = ::testing::internal::GetCapturedStderr();
    // The silent upstream was still timed out.
    EXPECT_NE(ActivityLog().find("] Connection timed out (>3s). Disconnect."), std::string::npos);
    EXPECT_NE(systemLog.find("abc"), std::string::npos) << systemLog;
    // find equal to rfind means "abc" occurs once, so repeated failed starts are logged only on
    // the first.
    EXPECT_EQ(systemLog.find("abc"), systemLog.rfind("abc")) << systemLog;

    Module->InputClient.SetPort(Feed.Port());
    ::testing::internal::CaptureStderr();
    // Two ticks with the real port back: the recovery line must appear, and only once.
    Tick();
    Tick();
    systemLog = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(systemLog.find("Starting the input connection works again."), std::string::npos) << systemLog;
    EXPECT_EQ(systemLog.find("works again"), systemLog.rfind("works again")) << systemLog;
    EXPECT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
}

TEST_F(HealthCheckTest, UpstreamConnectsOnlyWhileTheInputIsConnectedAndRegisters)
{
    StartWith({{"AccessCode", Str("ops@example.org")}});
    Tick();
    ASSERT_TRUE(PumpUntil([&] { return !Upstream.Lines.empty(); }));
    // The upstream's first line is the registration carrying the AccessCode value.
    EXPECT_EQ(Upstream.Lines[0], "$REGISTER ops@example.org\r\n");

    // The feed sends é as the single byte 0xE9; the upstream is expected to get it as the two
    // bytes C3 A9.
    Feed.Send("$F,1,caf\xE9\r\n");
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Lines.size() == 2; }));
    EXPECT_EQ(Upstream.Lines[1], "$F,1,caf\xC3\xA9\r\n");
}

TEST_F(HealthCheckTest, SilentUpstreamTimesOutWithTheLogLineAndIsRemadeAtOnce)
{
    StartWith({{"TimeOut", Dword(10)}});
    Tick();
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsConnected; }));
    // Keep the input alive; the upstream says nothing. The connecting tick
    // leaves the counter at 0, so the 12th tick after it times out. Each
    // tick waits until the feed line has gone through (it reaches the
    // upstream), so a loaded machine cannot time the feed out instead.
    for (std::size_t tick = 2; tick <= 13; ++tick) {
        Feed.Send("$F\r\n");
        // The upstream's first line is "$REGISTER", so for tick 2 this waits for two lines: the
        // registration and the first "$F".
        ASSERT_TRUE(PumpUntil([&] { return Upstream.Lines.size() >= tick; }));
        Tick();
    }
    EXPECT_NE(ActivityLog().find("] Connection timed out (>10s). Disconnect.\r\n"), std::string::npos);
    // The new session is registered again: wait for its own "$REGISTER "
    // line, not for a line count that the first session already reached.
    const auto registrations = [&] {
        return std::count_if(Upstream.Lines.begin(), Upstream.Lines.end(),
                             [](const std::string& line) { return line.starts_with("$REGISTER "); });
    };
    EXPECT_TRUE(PumpUntil([&] { return registrations() == 2; }));
    EXPECT_EQ(Upstream.Connects, 2);
    // rfind with position 0 is a prefix test, so the newest upstream line must be the second
    // registration.
    EXPECT_EQ(Upstream.Lines.back().rfind("$REGISTER ", 0), 0u);
}

TEST_F(HealthCheckTest, RedirectIsUsedForExactlyOneConnection)
{
    Peer other(Loop, "Other");
    StartWith();
    Tick();
    // Only after the upstream holds a connection is the redirect sent, so it replaces a live
    // session.
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Connected() == 1; }));

    Command("$REDIRECT 127.0.0.1 " + other.Port(), 0);
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsClosed; }));
    Tick();
    ASSERT_TRUE(PumpUntil([&] { return other.Connected() == 1; }));
    // Once the redirected connection is made, Redirect(true) is expected to equal the upstream's
    // own port.
    EXPECT_EQ(Module->Redirect(true), Upstream.Port());

    other.Server.DisconnectAll();
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsClosed; }));
    Tick();
    // After the redirected peer drops, the next tick connects to the upstream again, and "other"
    // keeps a single connect.
    EXPECT_TRUE(PumpUntil([&] { return Upstream.Connects == 2; }));
    EXPECT_EQ(other.Connects, 1);
}

TEST_F(HealthCheckTest, RefreshConnectionComesAtTheFirstTickPastTheInterval)
{
    StartWith({{"Refresh Interval", Dword(60)}, {"Input RefreshRequest", Dword(1)}});
    const TDateTime connectedAt = Now;
    // At exactly 60 seconds no refresh is made; the interval has to be passed, as the 61-second
    // tick below shows.
    Now = connectedAt + std::chrono::seconds(60);
    Tick();
    Pump();
    EXPECT_EQ(Feed.Connects, 1);
    Now = connectedAt + std::chrono::seconds(61);
    Tick();
    ASSERT_TRUE(PumpUntil([&] { return Feed.Connects == 2; }));
    // The refresh connection is closed by the relay as soon as it is made.
    EXPECT_TRUE(PumpUntil([&] { return Feed.Connected() == 1; }));
    EXPECT_EQ(Module->InputClient.State(), net::wsConnected);
}

TEST_F(HealthCheckTest, RefreshRequestsComeWhateverTheSwitchSays)
{
    StartWith({{"Refresh Interval", Dword(60)}, {"Input RefreshRequest", Dword(0)}});
    for (int request = 1; request <= 2; ++request) {
        Now += std::chrono::seconds(61);
        Tick();
        // Starting from 0, the first toggle reports Enabled and the second Disabled, yet a refresh
        // connection is made on both rounds.
        ASSERT_TRUE(PumpUntil([&] { return Feed.Connects == 1 + request; })) << "request " << request;
        // The switch is only toggled and reported; the requests go on.
        EXPECT_EQ(Command("$TOGGLEREFRESH", 1),
                  std::vector<std::string>{request == 1 ? "[RefreshRequest Enabled." : "[RefreshRequest Disabled."});
    }
    EXPECT_TRUE(PumpUntil([&] { return Feed.Connected() == 1; }));
    EXPECT_EQ(Module->InputClient.State(), net::wsConnected);
}

TEST_F(HealthCheckTest, InputLogRollsOverAtTheFirstTickAfterMidnight)
{
    Now = FromUtc(2026, 12, 12, 23, 59, 59);
    StartWith();
    Feed.Send("$A,before\r\n");
    Pump();
    Tick();
    // At 23:59:59 the input log is still named for the 12th.
    EXPECT_EQ(Module->LogFileName(), (Home / "Qel_Corvane_2026-12-12.log").string());

    Now = FromUtc(2026, 12, 13, 0, 0, 0);
    // The first tick at or after midnight switches the log file.
    Tick();
    EXPECT_EQ(Module->LogFileName(), (Home / "Qel_Corvane_2026-12-13.log").string());
    Feed.Send("$A,after\r\n");
    Pump();
    // Closing writes out what is buffered, so both files can be read in full below.
    Module->CloseInputLog();

    const std::string first = ReadFile(Home / "Qel_Corvane_2026-12-12.log");
    const std::string second = ReadFile(Home / "Qel_Corvane_2026-12-13.log");
    EXPECT_NE(first.find("$A,before\r\n"), std::string::npos);
    EXPECT_EQ(first.find("$A,after"), std::string::npos);
    // The new day's file starts with its header line, stamped with the time of the rollover tick.
    EXPECT_EQ(second.rfind("---- [] ---- Qel_Corvane Input Log created at: 2026-12-13 00:00:00\r\n", 0), 0u);
    EXPECT_NE(second.find("$A,after\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
