/*
 * Runs the feed and upstream simulators with good and bad command lines and checks the exit status
 * and a part of the message. Help exits with 0, a usage mistake with 2, and an unreadable file or
 * a port already in use with 1. A further test starts both tools with no arguments under
 * QEL_RUN_IN_OWN_NETWORK and expects the ports 50000 and 51000. Each case is a fresh child process
 * that is waited for before its output is searched.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/OwnNetwork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qel::test::ChildProcess;
using qel::test::LineClient;

struct OptionCase {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    int exitCode;
    // Searched as a substring of standard output followed by standard error, so a distinctive part
    // of the message is enough.
    std::string output;  // found in standard output or error
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class ToolOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(ToolOptions, ExitCodeAndMessage)
{
    const OptionCase& c = GetParam();
    ChildProcess tool(c.tool, c.args);
    EXPECT_EQ(tool.Wait(), c.exitCode);
    EXPECT_NE((tool.Stdout() + tool.Stderr()).find(c.output), std::string::npos) << tool.Stdout() << tool.Stderr();
}

// Help must exit with 0, a usage mistake with 2 and a file the tool cannot read with 1; each case
// names the argument that is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOptions,
    testing::Values(
        OptionCase{"FeedHelp", QEL_FEED_SIM, {"--help"}, 0, "usage: qel_feed_sim"},
        OptionCase{"UpstreamHelp", QEL_UPSTREAM_SIM, {"--help"}, 0, "usage: qel_upstream_sim"},
        OptionCase{"FeedUnknownOption", QEL_FEED_SIM, {"--bogus"}, 2, "unknown option --bogus"},
        OptionCase{"UpstreamUnknownOption", QEL_UPSTREAM_SIM, {"--time"}, 2, "unknown option --time"},
        OptionCase{"FeedStrayArgument", QEL_FEED_SIM, {"50000"}, 2, "unexpected argument '50000'"},
        OptionCase{"PortTooLarge", QEL_UPSTREAM_SIM, {"--port", "65536"}, 2, "--port: '65536'"},
        OptionCase{"RateNotANumber", QEL_FEED_SIM, {"--rate", "fast"}, 2, "--rate: 'fast'"},
        OptionCase{"MissingValue", QEL_FEED_SIM, {"--count"}, 2, "--count needs a value"},
        OptionCase{"BindNotAnAddress", QEL_FEED_SIM, {"--bind", "feed.example"}, 2, "is not an IP address"},
        OptionCase{"OnceWithoutFile", QEL_FEED_SIM, {"--once"}, 2, "--once and --raw need --file"},
        OptionCase{"FileAndLine", QEL_FEED_SIM, {"--file", "a", "--line", "b"}, 2, "exclude each other"},
        OptionCase{"MissingFile", QEL_FEED_SIM, {"--file", "/nonexistent/feed.txt"}, 1, "cannot read"}),
    [](const testing::TestParamInfo<OptionCase>& c) { return c.param.name; });

TEST(ToolOptions, PortInUseIsReported)
{
    // The first feed holds the port, so each tool that then binds the same address and port must
    // exit with 1 and name that address and port.
    ChildProcess first(QEL_FEED_SIM, {"--bind", "127.0.0.1", "--port", "0"});
    std::uint16_t port = qel::test::ListeningPort(first);
    ASSERT_NE(port, 0);
    for (const char* tool : {QEL_FEED_SIM, QEL_UPSTREAM_SIM}) {
        ChildProcess second(tool, {"--bind", "127.0.0.1", "--port", std::to_string(port)});
        EXPECT_EQ(second.Wait(), 1) << tool;
        EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
            << second.Stderr();
    }
}

TEST(ToolOptions, DefaultPortsAre50000And51000)
{
    QEL_RUN_IN_OWN_NETWORK();
    ChildProcess feed(QEL_FEED_SIM);
    ChildProcess upstream(QEL_UPSTREAM_SIM);
    EXPECT_EQ(qel::test::ListeningPort(feed), 50000);
    EXPECT_EQ(qel::test::ListeningPort(upstream), 51000);

    LineClient client;
    // Connects by the name "localhost" rather than a numeric address.
    ASSERT_TRUE(client.Connect(50000, 5s, "localhost"));
    auto line = client.ReadLine(3s);
    ASSERT_TRUE(line);
    // rfind with position 0 tests for a prefix: a feed started with defaults begins at sequence 1.
    EXPECT_EQ(line->rfind("$F,1,", 0), 0u) << *line;
    LineClient relay;
    ASSERT_TRUE(relay.Connect(51000, 5s, "localhost"));
    ASSERT_TRUE(relay.SendLine("$REGISTER Set email"));
    // The upstream side prints each received line after a "] " that closes the sender's prefix.
    EXPECT_TRUE(upstream.WaitForLine("] $REGISTER Set email"));
}

}  // namespace
