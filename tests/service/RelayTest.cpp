// The relay path in-process: inputs, outputs and the input log.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

// While it lives, no file of this process may grow past the limit: a write
// beyond it fails (EFBIG) as on a full disk. Logs are never symbolic links,
// so this is how a test makes one unwritable.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

class RelayTest : public CorvaneFixture {
protected:
    void StartWith(Values extra = {})
    {
        Values values = LoopbackValues(Feed.Port(), Upstream.Port());
        values["Output Server IP"] = Str("127.0.0.1");
        values["Output Server Port"] = Str("0");
        for (auto& [name, value] : extra) values[name] = value;
        WriteRegistry(values);
        Start();
        ASSERT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
    }
    std::unique_ptr<Client> Consumer()
    {
        auto consumer = std::make_unique<Client>(Loop, Module->OutputServer.BoundPort());
        EXPECT_TRUE(PumpUntil([&] { return consumer->Lines.size() == 1; }));
        EXPECT_EQ(consumer->Lines[0], "Qel Corvane Output\r\n");
        return consumer;
    }

    Peer Feed{Loop, "Feed"};
    Peer Upstream{Loop, "Upstream"};
};

TEST_F(RelayTest, NineConsumersKeepEveryLineWhenTheTenthFails)
{
    StartWith();
    std::vector<std::unique_ptr<Client>> consumers;
    for (int i = 0; i < 10; ++i) consumers.push_back(Consumer());
    consumers[3]->Socket.Close();
    for (int n = 0; n < 100; ++n) Feed.Send("$L," + std::to_string(n) + "\r\n");
    ASSERT_TRUE(PumpUntil([&] { return consumers[9]->Lines.size() == 101; }));
    for (int i = 0; i < 10; ++i) {
        if (i == 3) continue;
        ASSERT_EQ(consumers[static_cast<std::size_t>(i)]->Lines.size(), 101u) << i;
        EXPECT_EQ(consumers[static_cast<std::size_t>(i)]->Lines[100], "$L,99\r\n");
    }
}

TEST_F(RelayTest, InputServerFeedGetsTheBannerIsRelayedAndClosedOnlyAfterSixTimeOutsWithoutALine)
{
    StartWith({{"Input Server IP", Str("127.0.0.1")}, {"Input Server Port", Str("0")}, {"TimeOut", Dword(2)}});
    auto consumer = Consumer();
    Client source(Loop, Module->InputServer.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return source.Lines.size() == 1; }));
    EXPECT_EQ(source.Lines[0], "Qel Corvane Input Server\r\n");
    for (int tick = 0; tick < 12; ++tick) Module->HealthCheck();
    Pump();
    EXPECT_EQ(source.Socket.State(), net::wsConnected);
    source.Socket.Send("$B,from the input server\r\n");
    ASSERT_TRUE(PumpUntil([&] { return consumer->Lines.size() == 2; }));
    EXPECT_EQ(consumer->Lines[1], "$B,from the input server\r\n");

    // The line restarted the count; bytes without a line end do not.
    source.Socket.Send("$B,never ended");
    for (int tick = 0; tick < 12; ++tick) Module->HealthCheck();
    Pump();
    EXPECT_EQ(source.Socket.State(), net::wsConnected);
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return source.Socket.State() == net::wsClosed; }));
    EXPECT_NE(ActivityLog().find(" sent no line for 12 seconds, connection closed."), std::string::npos)
        << ActivityLog();
}

// A read of thousands of commands runs a few at a time: a feed line that
// comes meanwhile is relayed before the last of them has run. Saves that
// would write what the files hold already are not made again; a file
// changed since (its bytes or its mode) is saved again.
TEST_F(RelayTest, AStormOfSavesLetsTheFeedThroughAndCostsOneSave)
{
    StartWith();
    auto consumer = Consumer();
    const auto inode = [&] {
        struct stat st {};
        return ::stat(RegistryPath().c_str(), &st) == 0 ? st.st_ino : 0;
    };
    Client storm(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return storm.Lines.size() == 1; }));
    storm.Socket.Send("$SAVE\r\n$CODE\r\n");
    ASSERT_TRUE(PumpUntil([&] { return storm.Lines.size() == 2; }));
    const auto saved = inode();
    ASSERT_NE(saved, 0u);

    std::string saves;
    for (int i = 0; i < 9000; ++i) saves += "$SAVE\r\n";
    storm.Socket.Send(saves + "$CODE\r\n");
    Pump(std::chrono::milliseconds(1));
    Feed.Send("$F,1,during the storm\r\n");
    ASSERT_TRUE(PumpUntil([&] { return consumer->Lines.size() == 2; }));
    EXPECT_EQ(storm.Lines.size(), 2u) << "every command ran before the feed line";
    ASSERT_TRUE(PumpUntil([&] { return storm.Lines.size() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(storm.Lines[2], "[SOURCE:Set email]\r\n");
    EXPECT_EQ(inode(), saved);

    // Made readable by everyone by hand: the next save makes the file anew.
    std::filesystem::permissions(RegistryPath(), std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    storm.Socket.Send("$SAVE\r\n$CODE\r\n");
    ASSERT_TRUE(PumpUntil([&] { return storm.Lines.size() == 4; }));
    EXPECT_NE(inode(), saved);
}

TEST_F(RelayTest, BytesWithoutALineEndAreDroppedAndLoggedWhenTheFeedCloses)
{
    StartWith();
    // A raw consumer, to see a line that has no line end.
    Client consumer(Loop, Module->OutputServer.BoundPort());
    consumer.Socket.LineMode = false;
    auto received = [&] {
        std::string all;
        for (const std::string& chunk : consumer.Lines) all += chunk;
        return all;
    };
    ASSERT_TRUE(PumpUntil([&] { return received() == "Qel Corvane Output\r\n"; }));
    Feed.Send("$A,whole\r\n$A,half");
    ASSERT_TRUE(PumpUntil([&] { return received().size() >= 30; }));
    Feed.Server.DisconnectAll();
    ASSERT_TRUE(PumpUntil([&] { return ActivityLog().find("an unfinished last line of 7 bytes") != std::string::npos; }))
        << ActivityLog();
    Pump();
    EXPECT_EQ(received(), "Qel Corvane Output\r\n$A,whole\r\n");
}

TEST_F(RelayTest, AnInputLogThatCannotBeWrittenStopsOnlyTheLogAndSaysSoOnce)
{
    StartWith();
    auto consumer = Consumer();
    const std::string line = "$L,0123456789012345678901234567890123456789\r\n";
    {
        // The day's input log fills up after about 40 lines.
        FileSizeLimit limit(2048);
        for (int n = 0; n < 50; ++n) Feed.Send(line);
        ASSERT_TRUE(PumpUntil([&] { return consumer->Lines.size() == 51; }));
        Module->FlushInputLog();
    }
    EXPECT_EQ(Module->InputClient.State(), net::wsConnected);
    const std::string log = ActivityLog();
    const auto first = log.find("cannot be written");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("cannot be written", first + 1), std::string::npos);
    // The next day's log works again.
    Now = FromUtc(2026, 12, 13, 0, 0, 1);
    Module->HealthCheck();
    Feed.Send(line);
    ASSERT_TRUE(PumpUntil([&] { return consumer->Lines.size() == 52; }));
    Module->CloseInputLog();
    EXPECT_NE(ReadFile(Home / "Qel_Corvane_2026-12-13.log").find(line), std::string::npos);
}

TEST_F(RelayTest, AnActivityLogThatCannotBeWrittenIsReportedOnceAndNothingElseStops)
{
    StartWith();
    const auto size = std::filesystem::file_size(Home / "Qel_Corvane.log");
    std::vector<std::unique_ptr<Client>> consumers;
    testing::internal::CaptureStderr();
    {
        // Room for about one "Connected at" line more.
        FileSizeLimit limit(size + 100);
        for (int i = 0; i < 5; ++i) consumers.push_back(Consumer());
        Feed.Send("$L,after\r\n");
        ASSERT_TRUE(PumpUntil([&] { return consumers[4]->Lines.size() == 2; }));
    }
    const std::string systemLog = testing::internal::GetCapturedStderr();
    const auto first = systemLog.find("Activity log " + Module->ActivityLogName() + " cannot be written");
    ASSERT_NE(first, std::string::npos) << systemLog;
    EXPECT_EQ(systemLog.find("Activity log", first + 1), std::string::npos) << systemLog;
    for (const auto& consumer : consumers) EXPECT_EQ(consumer->Lines.back(), "$L,after\r\n");
    // Reopened, it is written again.
    Client command(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return command.Lines.size() == 1; }));
    command.Socket.SendLine("$ENABLE ACTIVITYLOG");
    const std::string started = "Qel_Corvane started at:";
    ASSERT_TRUE(PumpUntil([&] { return ActivityLog().rfind(started) != ActivityLog().find(started); }));
    // A second later: the lines about connections of the last one were used up.
    Now += std::chrono::seconds(1);
    auto late = Consumer();
    const std::string log = ActivityLog();
    EXPECT_NE(log.find("Connected at:", log.rfind(started)), std::string::npos) << log;
}

TEST_F(RelayTest, AFullServerClosesNewcomersAndSaysSoAtMostOnceAMinute)
{
    StartWith();
    Module->OutputServer.MaxClients = 1;
    auto first = Consumer();
    const std::string full = "OutputServer holds 1 clients: 127.0.0.1:";
    auto refuse = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Client late(Loop, Module->OutputServer.BoundPort());
            ASSERT_TRUE(PumpUntil([&] { return late.Socket.State() == net::wsClosed; }));
            EXPECT_TRUE(late.Lines.empty());
        }
    };
    testing::internal::CaptureStderr();
    refuse(3);
    std::string log = ActivityLog();
    EXPECT_NE(log.find("[2026-12-12 12:00:00] " + full), std::string::npos) << log;
    EXPECT_EQ(log.find(full), log.rfind(full)) << log;
    // A minute on, the next one is said, with those not said in between.
    Now += std::chrono::seconds(61);
    refuse(1);
    const std::string systemLog = testing::internal::GetCapturedStderr();
    log = ActivityLog();
    const auto second = log.find("[2026-12-12 12:01:01] " + full);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_NE(log.find(" closed (and 2 more since the last report)", second), std::string::npos) << log;
    EXPECT_NE(systemLog.find(full), systemLog.rfind(full)) << systemLog;
    // The one held is served throughout.
    Feed.Send("$L,still\r\n");
    ASSERT_TRUE(PumpUntil([&] { return first->Lines.size() == 2; }));
    EXPECT_EQ(first->Lines[1], "$L,still\r\n");
}

}  // namespace
}  // namespace qel::test
