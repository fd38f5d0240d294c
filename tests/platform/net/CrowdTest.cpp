// What keeps a crowd from wearing a program down: a server holds at most
// MaxClients, the loop's connections together hold at most its output
// budget (the one furthest behind goes first), and read buffers shrink back
// (an idle connection keeps none).
#include "platform/net/WSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net/LineBuffer.h"
#include "tests/platform/net/NetTestSupport.h"

namespace qel::net {
namespace {

using test::RawSocket;
using test::RunUntil;
using namespace std::chrono_literals;

class CrowdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.SetAddr("127.0.0.1");
        server.SetPort("0");
        server.Banner = "Hello";
        server.OnClientRefused = [this](TWSocketServer&, const std::string& addr, const std::string&, TRefusal) {
            refused.push_back(addr);
        };
        server.Listen();
    }

    EventLoop loop;
    TWSocketServer server{loop, "CrowdServer"};
    std::vector<std::string> refused;
};

TEST_F(CrowdTest, OneClientMoreThanMaxClientsIsClosedAtOnceAndAPlaceThatFreesIsTakenAgain)
{
    server.MaxClients = 3;
    std::vector<RawSocket> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(RawSocket::Connect(server.BoundPort()));
    ASSERT_TRUE(RunUntil(loop, [&] { return refused.size() == 2; }));
    EXPECT_EQ(refused[0], "127.0.0.1");
    int greeted = 0;
    int closed = 0;
    for (RawSocket& peer : peers) {
        ASSERT_TRUE(RunUntil(loop, [&] { return !peer.Drain() || peer.received == "Hello\r\n"; }));
        if (peer.received == "Hello\r\n") ++greeted;
        if (!peer.Drain()) ++closed;
    }
    EXPECT_EQ(greeted, 3);
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(server.ClientCount(), 3);
    EXPECT_NE(server.LastError().find("3 clients already"), std::string::npos) << server.LastError();

    // One leaves: the next newcomer gets its place.
    for (RawSocket& peer : peers)
        if (peer.received == "Hello\r\n") {
            peer.Close();
            break;
        }
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 2; }));
    RawSocket late = RawSocket::Connect(server.BoundPort());
    ASSERT_TRUE(RunUntil(loop, [&] { return !late.Drain() || late.received == "Hello\r\n"; }));
    EXPECT_EQ(late.received, "Hello\r\n");
    EXPECT_EQ(refused.size(), 2u);
}

TEST_F(CrowdTest, PastTheOutputBudgetTheClientFurthestBehindIsDroppedFirst)
{
    constexpr std::size_t kBudget = 2 * 1024 * 1024;
    loop.SetOutputBudget(kBudget);
    server.ClientSendBufferLimit = kBudget;  // the budget, not each client's limit, is what bites
    std::vector<RawSocket> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(RawSocket::Connect(server.BoundPort()));
    RawSocket reader = RawSocket::Connect(server.BoundPort());
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 4; }));

    // Closed clients leave the server's list: hold on to them by their tokens.
    std::vector<std::pair<TWSocketClient*, std::weak_ptr<bool>>> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back(&server.Client(i), server.Client(i).AliveToken());
    auto open = [&](int i) {
        const auto& [client, alive] = clients[static_cast<std::size_t>(i)];
        return !alive.expired() && client->State() == wsConnected;
    };
    const std::string chunk(16 * 1024, 'x');
    auto send = [&](int i) {
        if (open(i)) clients[static_cast<std::size_t>(i)].first->Send(chunk);
    };
    std::size_t peak = 0;
    auto turn = [&] {
        peak = std::max(peak, loop.OutputQueued());
        reader.Drain();
        reader.received.clear();
        loop.Poll();
    };

    // Client 0 is sent twice as much as 1 and 2; the reader (3) keeps up.
    std::string lastError;
    clients[0].first->OnSessionClosed = [&](TWSocket& s, int) { lastError = s.LastError(); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open(0) && std::chrono::steady_clock::now() < deadline) {
        send(0);
        send(0);
        send(1);
        send(2);
        send(3);
        turn();
    }
    ASSERT_FALSE(open(0)) << "never dropped";
    EXPECT_NE(lastError.find("furthest behind"), std::string::npos) << lastError;
    EXPECT_LE(peak, kBudget);
    EXPECT_TRUE(open(1));
    EXPECT_TRUE(open(2));
    EXPECT_TRUE(open(3));
    // What it held is given back at once.
    EXPECT_LT(loop.OutputQueued(), kBudget / 2 + 4 * chunk.size());

    // The two stalled ones go next, and the reader stays.
    while ((open(1) || open(2)) && std::chrono::steady_clock::now() < deadline) {
        for (int i = 1; i <= 3; ++i) send(i);
        turn();
    }
    EXPECT_FALSE(open(1));
    EXPECT_FALSE(open(2));
    EXPECT_TRUE(open(3));
    EXPECT_LE(peak, kBudget);
    peers.clear();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 1; }));
}

// A client that got a burst and then goes quiet.
class IdleAfterBurstTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.LineMode = true;
        client.SetAddr("127.0.0.1");
        client.SetPort(listener.Port());
        client.Connect();
        ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsConnected && listener.Accept(peer); }));
    }

    EventLoop loop;
    TWSocket client{loop, "Client"};
    RawSocket listener = RawSocket::Listen();
    RawSocket peer;
};

TEST_F(IdleAfterBurstTest, AfterABurstAnIdleConnectionGivesItsReadBufferBackAndStillReads)
{
    std::size_t received = 0;
    client.OnDataAvailable = [&](TWSocket& s, int) { received += s.TakeReceivedLines().size(); };
    const std::string line = std::string(998, 'x') + "\r\n";
    std::string burst;
    while (burst.size() < 1024 * 1024) burst += line;
    std::string_view unsent = burst;
    ASSERT_TRUE(RunUntil(loop, [&] {
        unsent.remove_prefix(peer.WriteSome(unsent));
        return received == burst.size();
    }, 10s));
    EXPECT_GT(client.ReadBufferBytes(), 16u * 1024);
    // Two sweeps of the loop later the buffer is gone; the next line still comes.
    loop.RunFor(2500ms);
    EXPECT_EQ(client.ReadBufferBytes(), 0u);
    peer.Write("late\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return received == burst.size() + 6; }));
}

// An unfinished line (here one far over the limit) keeps no burst's room:
// two sweeps later the buffer holds only what is pending.
TEST_F(IdleAfterBurstTest, AnUnfinishedLineKeepsNoBurstsBufferAndTheLineStillComes)
{
    client.LineLimit = 64 * 1024;
    std::vector<std::string> lines;
    client.OnDataAvailable = [&](TWSocket& s, int) { lines.emplace_back(s.ReceivedLine()); };
    const std::string burst(1024 * 1024, 'x');
    std::string_view unsent = burst;
    ASSERT_TRUE(RunUntil(loop, [&] {
        unsent.remove_prefix(peer.WriteSome(unsent));
        return unsent.empty();
    }, 10s));
    loop.RunFor(100ms);
    peer.Write("\r\nhalf a line");
    loop.RunFor(2500ms);
    EXPECT_LE(client.ReadBufferBytes(), 64u);
    peer.Write(" ends\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"half a line ends\r\n"}));
}

TEST(LineBuffer, APendingLineNeverKeepsTheRoomOfABurst)
{
    LineBuffer buffer;
    std::string_view line;
    // 1 MiB without a line end, in the largest reads.
    for (int read = 0; read < 4; ++read) {
        auto room = buffer.Prepare(256 * 1024);
        std::fill(room.begin(), room.end(), 'x');
        buffer.Commit(room.size());
        EXPECT_FALSE(buffer.NextLine("\r\n", 64 * 1024, line));
        EXPECT_LE(buffer.Pending(), 64u * 1024 + 2);
    }
    // Then an unfinished line of 40 KB: back to the room of a small read.
    auto room = buffer.Prepare(16 * 1024);
    const std::string tail = "\r\n" + std::string(40 * 1024 - 2, 'y');
    ASSERT_GE(room.size(), 16u * 1024);
    for (std::size_t done = 0; done < tail.size();) {
        room = buffer.Prepare(16 * 1024);
        const std::size_t n = std::min(room.size(), tail.size() - done);
        std::copy_n(tail.data() + done, n, room.data());
        buffer.Commit(n);
        done += n;
        buffer.NextLine("\r\n", 64 * 1024, line);
    }
    buffer.Prepare(16 * 1024);
    EXPECT_LE(buffer.Capacity(), 2u * (buffer.Pending() + 16 * 1024));
    buffer.Release();
    EXPECT_EQ(buffer.Capacity(), buffer.Pending());
    EXPECT_EQ(buffer.PendingBytes(), std::string(40 * 1024 - 2, 'y'));
}

TEST(LineBuffer, GivesBackTheRoomOfABurstOnceItIsRead)
{
    LineBuffer buffer;
    auto room = buffer.Prepare(256 * 1024);
    std::fill(room.begin(), room.end(), 'x');
    buffer.Commit(room.size());
    std::string_view piece;
    while (buffer.NextPiece(256 * 1024, piece)) {
    }
    buffer.Prepare(16 * 1024);
    EXPECT_LE(buffer.Capacity(), 32u * 1024);
    // A read that still needs its room keeps it.
    buffer.Prepare(16 * 1024);
    EXPECT_GE(buffer.Capacity(), 16u * 1024);
}

}  // namespace
}  // namespace qel::net
