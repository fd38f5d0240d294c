/*
 * Checks the upstream simulator from a relay's side. Each received line is printed behind the
 * sender's address and port. $TIME lines go out at the given interval unless --no-time is set.
 * Lines written to the child's standard input go to every client. The child's output is read line
 * by line, so each expectation waits for its line in order.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using qel::test::ChildProcess;
using qel::test::LineClient;

TEST(UpstreamSim, PrintsWhatItReceivesAndSendsTime)
{
    ChildProcess upstream(QEL_UPSTREAM_SIM, {"--port", "0", "--time-interval", "0.2"});
    std::uint16_t port = qel::test::ListeningPort(upstream);
    ASSERT_NE(port, 0) << upstream.Stderr();
    LineClient relay;
    ASSERT_TRUE(relay.Connect(port));
    // The prefix uses the client's own local port, which tells apart clients on the same address.
    std::string peer = "[127.0.0.1:" + std::to_string(relay.LocalPort()) + "] ";

    ASSERT_TRUE(relay.SendLine("$REGISTER Set email"));
    // UTF-8 bytes must come back out of the printed line unchanged.
    ASSERT_TRUE(relay.SendLine("$F,1,Caf\xC3\xA9"));
    EXPECT_EQ(upstream.WaitForLine("$REGISTER"), peer + "$REGISTER Set email");
    EXPECT_EQ(upstream.ReadLine(), peer + "$F,1,Caf\xC3\xA9");
    EXPECT_EQ(relay.ReadLine(3s), "$TIME");
    EXPECT_EQ(relay.ReadLine(3s), "$TIME");

    relay.Close();
    EXPECT_TRUE(upstream.WaitForLine("disconnected"));
    upstream.Terminate();
    EXPECT_EQ(upstream.Wait(), 0);
}

TEST(UpstreamSim, SendsLinesFromStandardInputToEveryClient)
{
    ChildProcess upstream(QEL_UPSTREAM_SIM, {"--port", "0", "--no-time"});
    std::uint16_t port = qel::test::ListeningPort(upstream);
    ASSERT_NE(port, 0) << upstream.Stderr();
    LineClient first;
    LineClient second;
    ASSERT_TRUE(first.Connect(port));
    // Waiting for each "connected" ensures both clients are registered before anything is written
    // to standard input.
    ASSERT_TRUE(upstream.WaitForLine("connected"));
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(upstream.WaitForLine("connected"));

    // Both LF and CR LF endings are accepted, and clients receive each line without its
    // terminator.
    ASSERT_TRUE(upstream.WriteStdin("$STATUS\n$SERVERS\r\n"));
    for (LineClient* client : {&first, &second}) {
        EXPECT_EQ(client->ReadLine(), "$STATUS");
        EXPECT_EQ(client->ReadLine(), "$SERVERS");
    }
    EXPECT_TRUE(upstream.WaitForLine("sent \"$SERVERS\" to 2 clients"));
    // With --no-time nothing else comes.
    EXPECT_TRUE(first.ReadLinesUntilQuiet(300ms, 1s).empty());
    // The end of standard input does not end the server.
    upstream.CloseStdin();
    // Closing standard input must leave the server running and still printing what clients send.
    first.SendLine("$F,1");
    EXPECT_TRUE(upstream.WaitForLine("] $F,1"));
}

}  // namespace
