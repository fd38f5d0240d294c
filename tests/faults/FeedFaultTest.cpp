// A feed source that goes away in the middle of a line: the unfinished line
// is dropped and logged, never joined to the next source's bytes (its end
// never came, so it may be cut short: "$F,99" of "$F,999"), and the relay
// carries on (it connects to its feed again by itself).

#include <filesystem>

#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

class FeedFaultTest : public FaultFixture {};

TEST_F(FeedFaultTest, FeedKilledMidLineHasItsPartLineDroppedAndIsConnectedAgain)
{
    StartUpstream();
    FeedPort = FreeLoopbackPort();  // where the relay looks for its feed, before it runs and after it died
    StartRelay({{"Log Input", "dword:00000001"}});
    LineClient consumer;
    ASSERT_TRUE(consumer.Connect(OutputServerPort));
    ASSERT_EQ(consumer.ReadLine(), "Qel Corvane Output");

    WriteFile(Dir.File("feed.txt"), "$F,1,00:00:00,Green\r\n$L,2,2,1,1:23.456\r\n$L,3,cut he");
    StartFeed({"--file", Dir.File("feed.txt").string(), "--raw", "--once", "--rate", "50"});
    EXPECT_EQ(consumer.ReadLine(10s), "$F,1,00:00:00,Green");
    EXPECT_EQ(consumer.ReadLine(), "$L,2,2,1,1:23.456");
    ASSERT_TRUE(Upstream->WaitForOutput("] $REGISTER Set email\n", 10s));
    // The part line waits for its line end ...
    EXPECT_EQ(consumer.ReadLine(500ms), std::nullopt);
    EXPECT_EQ(consumer.Pending(), "");

    Feed->Kill();
    ASSERT_TRUE(Feed->Wait().has_value());
    // ... and when its feed is gone, it is dropped and logged.
    EXPECT_TRUE(WaitForLog("] InputClient: an unfinished last line of 11 bytes from 127.0.0.1:")) << ActivityLog();

    StartFeed({"--line", "$F,9,00:00:09,Green", "--rate", "20"});
    EXPECT_EQ(consumer.ReadLine(10s), "$F,9,00:00:09,Green");
    EXPECT_TRUE(Upstream->WaitForOutput("] $F,9,00:00:09,Green\n", 10s));
    EXPECT_EQ(Upstream->Stdout().find("cut he"), std::string::npos);
    ExpectRelaying(1);

    Command.SendLine("$DISABLE INPUTLOG");  // closes, and so flushes, the input log
    ExpectStatus(1);
    std::string inputLog;
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
        if (entry.path().filename().string().starts_with("Qel_Corvane_")) inputLog = ReadFile(entry.path());
    EXPECT_NE(inputLog.find("\r\n$L,2,2,1,1:23.456\r\n$F,9,00:00:09,Green\r\n"), std::string::npos) << inputLog;
}

TEST_F(FeedFaultTest, InputServerSourceGoneMidLineHasItsPartLineDropped)
{
    LineClient consumer;
    StartAllWithConsumer(consumer);

    LineClient source;
    ASSERT_TRUE(source.Connect(InputServerPort));
    ASSERT_EQ(source.ReadLine(), "Qel Corvane Input Server");
    ASSERT_TRUE(source.SendRaw("$F,999,12:00:00,Red"));
    source.Close();
    ASSERT_TRUE(WaitForLog("] InputServer: an unfinished last line of 19 bytes from 127.0.0.1:")) << ActivityLog();

    // The feed's next lines come whole, with nothing of the part line in front.
    for (int i = 0; i < 5; ++i) {
        const auto line = consumer.ReadLine(5s);
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(IsFeedLine(*line) && line->find("Red") == std::string::npos) << *line;
    }
    ExpectRelaying(1);
}

}  // namespace
}  // namespace qel::test
