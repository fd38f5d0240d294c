/*
 * Starts the feed simulator as a child process on a port the system chooses, connects line clients
 * to it and checks what they receive. The received lines must look like feed lines with
 * consecutive sequence numbers. The file, line, raw, once and count options must give exact bytes.
 * A client that never reads must be dropped while the others keep going. Each test asks
 * ListeningPort for the child's port before it connects, and a port of 0 stops the test and shows
 * the child's standard error.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qel::test::ChildProcess;
using qel::test::LineClient;

// A generated line as the relay's scan expects of a feed: "$", then an
// upper-case letter other than U; its second field counts the lines.
std::uint64_t CheckedSequence(const std::string& line)
{
    // The size is checked before line[1] is read; a short line counts as sequence 0, which then
    // fails the caller's consecutiveness check.
    EXPECT_GE(line.size(), 2u) << line;
    if (line.size() < 2) return 0;
    EXPECT_EQ(line[0], '$') << line;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(line[1])) && line[1] != 'U') << line;
    std::size_t comma = line.find(',');
    // For "$F,12,x" substr gives "12,x" and stoull stops at the comma, so the result is 12; a line
    // without a comma yields 0.
    return comma == std::string::npos ? 0 : std::stoull(line.substr(comma + 1));
}

// Reads n lines and checks that they are feed lines with consecutive numbers.
void ExpectConsecutiveFeedLines(LineClient& client, int n)
{
    // The first line only sets the baseline, so a client may join at any sequence number.
    std::uint64_t previous = 0;
    for (int i = 0; i < n; ++i) {
        auto line = client.ReadLine(3s);
        // A failed ASSERT returns from this helper only, and the failure is recorded for the test.
        ASSERT_TRUE(line) << "line " << i << " did not come";
        std::uint64_t sequence = CheckedSequence(*line);
        if (i > 0) {
            EXPECT_EQ(sequence, previous + 1) << *line;
        }
        previous = sequence;
    }
}

TEST(FeedSim, SendsFeedLinesToEveryClientAndSurvivesRefreshConnections)
{
    // --port 0 lets the system pick a free port; --verbose makes the child log client events,
    // which the disconnect check below waits for.
    ChildProcess feed(QEL_FEED_SIM, {"--port", "0", "--rate", "40", "--verbose"});
    std::uint16_t port = qel::test::ListeningPort(feed);
    ASSERT_NE(port, 0) << feed.Stderr();

    LineClient first;
    LineClient second;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(second.Connect(port));
    // The relay's refresh request: connect and close at once, reading nothing.
    for (int i = 0; i < 5; ++i) {
        // Destroyed at the end of each pass, so the connection closes before anything is read;
        // five of these must not disturb the two readers.
        LineClient refresh;
        ASSERT_TRUE(refresh.Connect(port));
    }
    ExpectConsecutiveFeedLines(first, 10);
    ExpectConsecutiveFeedLines(second, 10);

    // Waits until the log shows a client going away, then checks that a new client is still
    // accepted and served in sequence.
    EXPECT_TRUE(feed.WaitForOutput(" disconnected ("));
    LineClient later;
    ASSERT_TRUE(later.Connect(port));
    ExpectConsecutiveFeedLines(later, 3);
    EXPECT_TRUE(feed.Running());
}

// One run against a file written beforehand: args are appended to a fixed command line that exits
// after 1.5 seconds, and expected is compared with everything the client holds when the server
// closes.
struct SendCase {
    const char* name;
    std::vector<std::string> args;  // "{file}" stands for the file's path
    std::string fileContent;
    std::string expected;  // every byte the client receives before the close
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

class FeedSimSends : public testing::TestWithParam<SendCase> {};

TEST_P(FeedSimSends, ExactlyTheseBytes)
{
    const SendCase& c = GetParam();
    qel::test::TempDir dir;
    std::string file = dir.File("feed.txt").string();
    qel::test::WriteFile(file, c.fileContent);
    std::vector<std::string> args = {"--port", "0", "--rate", "50", "--exit-after-seconds", "1.5"};
    // Only an argument equal to "{file}" as a whole is replaced by the temporary file's path.
    for (const auto& arg : c.args) args.push_back(arg == "{file}" ? file : arg);

    ChildProcess feed(QEL_FEED_SIM, args);
    std::uint16_t port = qel::test::ListeningPort(feed);
    ASSERT_NE(port, 0) << feed.Stderr();
    LineClient client;
    ASSERT_TRUE(client.Connect(port));
    // The test needs the server to close within 5s, so every case has to end by itself through
    // --once, --count or the exit timer.
    ASSERT_TRUE(client.WaitClosed(5s));
    EXPECT_EQ(client.Pending(), c.expected);
    EXPECT_EQ(feed.Wait(), 0);
}

// With --raw the file goes out as is, including bare LF, the 0xE9 byte and the missing final
// newline; without it each line ends in CR LF; without --once a two-line file repeats until five
// lines are sent: A B A B A.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedSimSends,
    testing::Values(
        SendCase{"RawFileUnchanged",
                 {"--file", "{file}", "--raw", "--once"},
                 "$F,1,Caf\xE9\r\n$F,2,bare\n$F,3,end",
                 "$F,1,Caf\xE9\r\n$F,2,bare\n$F,3,end"},
        SendCase{"FileLinesGetCrLf",
                 {"--file", "{file}", "--once"},
                 "$F,1,Caf\xE9\r\n$F,2,bare\n$F,3,end",
                 "$F,1,Caf\xE9\r\n$F,2,bare\r\n$F,3,end\r\n"},
        SendCase{"FileLoopsUpToCount", {"--file", "{file}", "--count", "5"}, "$A\n$B\n", "$A\r\n$B\r\n$A\r\n$B\r\n$A\r\n"},
        SendCase{"FixedLine", {"--line", "$F,9,x", "--count", "2"}, "", "$F,9,x\r\n$F,9,x\r\n"}),
    [](const testing::TestParamInfo<SendCase>& c) { return c.param.name; });

TEST(FeedSim, DropsAClientThatNeverReads)
{
    // With --rate 0 the reader sets the pace, so the idle client's unread data keeps growing.
    ChildProcess feed(QEL_FEED_SIM, {"--port", "0", "--rate", "0", "--verbose"});
    std::uint16_t port = qel::test::ListeningPort(feed);
    ASSERT_NE(port, 0) << feed.Stderr();
    LineClient idle;
    ASSERT_TRUE(idle.Connect(port));
    LineClient reader;
    ASSERT_TRUE(reader.Connect(port));

    // The reader keeps the stream going until the idle client's queue is full.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        // Reads 1000 lines per pass, then checks the log without waiting; the loop stops on the
        // drop or after 30 seconds.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reader.ReadLine(3s));
        dropped = feed.WaitForOutput("dropped: not reading", 0ms);
    }
    ASSERT_TRUE(dropped) << feed.Stderr();
    EXPECT_TRUE(idle.WaitClosed(10s));
    // After the drop the reader still receives lines with no gap in their numbers.
    ExpectConsecutiveFeedLines(reader, 100);
}

}  // namespace
