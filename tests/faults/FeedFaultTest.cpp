// A feed source that goes away in the middle of a line: the bytes it sent
// are relayed as they are, as a last line without a line end, and the relay
// carries on (it connects to its feed again by itself).

#include <filesystem>

#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

class FeedFaultTest : public FaultFixture {
protected:
    // Reads until the bytes after the last complete line are exactly part.
    static bool WaitForPartLine(LineClient& consumer, const std::string& part)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (consumer.Pending() != part && std::chrono::steady_clock::now() < deadline)
            if (auto line = consumer.ReadLine(100ms)) ADD_FAILURE() << "unexpected line " << *line;
        return consumer.Pending() == part;
    }
};

TEST_F(FeedFaultTest, FeedKilledMidLineHasItsPartLineRelayedAndIsConnectedAgain)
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
    // ... until its feed is gone: then it goes out as it is, with nothing added.
    EXPECT_TRUE(WaitForPartLine(consumer, "$L,3,cut he"));

    StartFeed({"--line", "$F,9,00:00:09,Green", "--rate", "20"});
    EXPECT_EQ(consumer.ReadLine(10s), "$L,3,cut he$F,9,00:00:09,Green");
    EXPECT_TRUE(Upstream->WaitForOutput("] $L,3,cut he$F,9,00:00:09,Green\n", 10s));
    ExpectRelaying(1);

    Command.SendLine("$DISABLE INPUTLOG");  // closes, and so flushes, the input log
    ExpectStatus(1);
    std::string inputLog;
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
        if (entry.path().filename().string().starts_with("Qel_Corvane_")) inputLog = ReadFile(entry.path());
    EXPECT_NE(inputLog.find("\r\n$L,2,2,1,1:23.456\r\n$L,3,cut he$F,9,00:00:09,Green\r\n"), std::string::npos);
}

TEST_F(FeedFaultTest, InputServerSourceGoneMidLineHasItsPartLineRelayed)
{
    StartFeed();
    StartUpstream();
    StartRelay();
    ExpectStatus(0);
    LineClient consumer;
    ASSERT_TRUE(consumer.Connect(OutputServerPort));
    ASSERT_EQ(consumer.ReadLine(), "Qel Corvane Output");

    LineClient source;
    ASSERT_TRUE(source.Connect(InputServerPort));
    ASSERT_EQ(source.ReadLine(), "Qel Corvane Input Server");
    ASSERT_TRUE(source.SendRaw("$L,7,cut he"));
    source.Close();

    // The part line is followed directly by the next line from the feed.
    std::optional<std::string> line;
    while ((line = consumer.ReadLine(5s)) && line->find("cut he") == std::string::npos) EXPECT_TRUE(IsFeedLine(*line));
    ASSERT_TRUE(line.has_value()) << "the part line never came";
    EXPECT_TRUE(line->starts_with("$L,7,cut he")) << *line;
    EXPECT_TRUE(IsFeedLine(line->substr(11))) << *line;
    ExpectRelaying(1);
}

}  // namespace
}  // namespace qel::test
