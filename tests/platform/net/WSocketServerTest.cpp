#include "platform/net/WSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/platform/net/NetTestSupport.h"

namespace qel::net {
namespace {

using test::RawSocket;
using test::RunUntil;
using namespace std::chrono_literals;

// A listening server whose clients echo each line back with a prefix.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.SetAddr("127.0.0.1");
        server.SetPort("0");
        server.Banner = "Test Banner";
        server.OnClientConnect = [this](TWSocketServer& s, TWSocketClient& client, int) {
            log.push_back("connect " + std::to_string(s.ClientCount()));
            client.LineMode = true;
            client.OnDataAvailable = [](TWSocket& c, int) { c.SendLine("echo " + c.ReceiveStr().substr(0, 4)); };
        };
        server.OnClientDisconnect = [this](TWSocketServer& s, TWSocketClient& client, int) {
            log.push_back("disconnect " + std::to_string(s.ClientCount()) + " " + SocketStateName(client.State()));
        };
        server.Listen();
    }

    RawSocket ConnectPeer() { return RawSocket::Connect(server.BoundPort()); }

    // Waits for the peer to have received exactly `text`.
    bool Receives(RawSocket& peer, const std::string& text)
    {
        return RunUntil(loop, [&] { return !peer.Drain() || peer.received.size() >= text.size(); }) &&
               peer.received == text;
    }

    // Waits for the peer to see the connection closed.
    bool SeesClose(RawSocket& peer)
    {
        return RunUntil(loop, [&] { return !peer.Drain(); });
    }

    EventLoop loop;
    TWSocketServer server{loop, "TestServer"};
    std::vector<std::string> log;
};

TEST_F(ServerTest, ListensOnAFreePort)
{
    EXPECT_EQ(server.State(), wsListening);
    EXPECT_NE(server.BoundPort(), "");
    EXPECT_NE(server.BoundPort(), "0");
    EXPECT_EQ(server.GetPeerAddr(), "error");
    EXPECT_EQ(server.GetPeerPort(), "error");
    EXPECT_THROW(server.SetPort("1"), ESocketException);
    const std::string bound = server.BoundPort();
    server.Close();
    EXPECT_EQ(server.State(), wsClosed);
    EXPECT_EQ(server.BoundPort(), "");
    EXPECT_THROW(RawSocket::Connect(bound), std::runtime_error);
}

TEST_F(ServerTest, ListensOnIPv6Loopback)
{
    TWSocketServer v6(loop, "V6");
    v6.SetAddr("::1");
    v6.SetPort("0");
    try {
        v6.Listen();
    } catch (const ESocketException& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    TWSocket client(loop, "Client");
    client.SetAddr("::1");
    client.SetPort(v6.BoundPort());
    client.Connect();
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsConnected && v6.ClientCount() == 1; }));
    EXPECT_EQ(v6.Client(0).GetPeerAddr(), "::1");
    EXPECT_EQ(client.GetPeerAddr(), "::1");
}

TEST_F(ServerTest, LocalhostIsLoopbackInAnyCase)
{
    TWSocketServer other(loop, "Other");
    other.SetAddr("LocalHost");
    other.SetPort("0");
    other.Listen();
    RawSocket peer = RawSocket::Connect(other.BoundPort());
    ASSERT_TRUE(RunUntil(loop, [&] { return other.ClientCount() == 1; }));
}

struct ListenFailure {
    const char* name;
    const char* addr;
    const char* expected;  // part of the error text
};

void PrintTo(const ListenFailure& c, std::ostream* os) { *os << c.name; }

class ListenFails : public ServerTest, public ::testing::WithParamInterface<ListenFailure> {};

TEST_P(ListenFails, WithAClearError)
{
    TWSocketServer other(loop, "Other");
    other.SetAddr(GetParam().addr);
    other.SetPort(server.BoundPort());  // in use by the fixture's server
    try {
        other.Listen();
        FAIL() << "Listen did not fail";
    } catch (const ESocketException& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(GetParam().addr) + ":" + server.BoundPort()), std::string::npos) << text;
    }
    int errors = 0;
    other.OnError = [&](TWSocketBase&) { ++errors; };
    other.Listen();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(other.State(), wsClosed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenFails,
                         ::testing::Values(ListenFailure{"Name", "feed.example", "not an IP address"},
                                           ListenFailure{"PortInUse", "127.0.0.1", "in use"}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(ServerTest, BannerComesFirstAndClientKnowsItsPeer)
{
    RawSocket peer = ConnectPeer();
    peer.Write("ping\r\n");  // before the server has even accepted
    ASSERT_TRUE(Receives(peer, "Test Banner\r\necho ping\r\n"));
    ASSERT_EQ(server.ClientCount(), 1);
    EXPECT_EQ(server.Client(0).GetPeerAddr(), "127.0.0.1");
    // The peer's own port, as the server saw it at accept.
    const int peerPort = std::stoi(server.Client(0).GetPeerPort());
    EXPECT_GT(peerPort, 0);
    EXPECT_NE(std::to_string(peerPort), server.BoundPort());
}

TEST_F(ServerTest, NoBannerWhenEmpty)
{
    server.Banner.clear();
    RawSocket peer = ConnectPeer();
    peer.Write("ping\r\n");
    EXPECT_TRUE(Receives(peer, "echo ping\r\n"));
}

TEST_F(ServerTest, ClosedClientStaysListedUntilTheLoopTurns)
{
    RawSocket first = ConnectPeer();
    RawSocket second = ConnectPeer();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 2; }));
    first.Close();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 1; }));
    EXPECT_EQ(log, (std::vector<std::string>{"connect 1", "connect 2", "disconnect 2 wsClosed"}));
    EXPECT_EQ(server.Client(0).State(), wsConnected);
    second.Write("more\r\n");
    EXPECT_TRUE(Receives(second, "Test Banner\r\necho more\r\n"));
}

TEST_F(ServerTest, DisconnectAllClosesEveryClientAndCloseOnlyStopsListening)
{
    RawSocket first = ConnectPeer();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 1; }));
    server.Close();
    first.Write("live\r\n");
    ASSERT_TRUE(Receives(first, "Test Banner\r\necho live\r\n"));

    server.DisconnectAll();
    EXPECT_EQ(server.ClientCount(), 1);  // freed from the loop, not here
    EXPECT_TRUE(SeesClose(first));
    EXPECT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 0; }));
}

TEST_F(ServerTest, ExceptionInAClientHandlerAbortsOnlyThatClient)
{
    std::vector<std::string> reported;
    server.OnClientConnect = [&](TWSocketServer&, TWSocketClient& client, int) {
        client.LineMode = true;
        client.OnDataAvailable = [](TWSocket& c, int) {
            if (c.ReceiveStr() == "boom\r\n") throw std::runtime_error("boom");
            c.SendLine("ok");
        };
        client.OnBgException = [&](TWSocketBase&, const std::exception& e, bool&) { reported.push_back(e.what()); };
    };
    RawSocket bad = ConnectPeer();
    RawSocket good = ConnectPeer();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 2; }));
    bad.Write("boom\r\n");
    EXPECT_TRUE(SeesClose(bad));
    good.Write("fine\r\n");
    EXPECT_TRUE(Receives(good, "Test Banner\r\nok\r\n"));
    EXPECT_EQ(reported, std::vector<std::string>{"boom"});
    EXPECT_EQ(server.State(), wsListening);
}

TEST_F(ServerTest, ExceptionInClientConnectAbortsThatClient)
{
    SetApplicationErrorHandler([](const std::string&, const std::exception&) {});
    server.OnClientConnect = [](TWSocketServer&, TWSocketClient&, int) { throw std::runtime_error("refused"); };
    RawSocket peer = ConnectPeer();
    EXPECT_TRUE(SeesClose(peer));
    SetApplicationErrorHandler(nullptr);
    EXPECT_EQ(peer.received, "");  // no banner for an aborted client
    EXPECT_EQ(server.State(), wsListening);
}

TEST_F(ServerTest, ClientsGetTheServersLimits)
{
    server.ClientSendBufferLimit = 16;
    RawSocket peer = ConnectPeer();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 1; }));
    EXPECT_EQ(server.Client(0).SendBufferLimit, 16u);
    EXPECT_EQ(server.Client(0).Send(std::string(32, 'x')), -1);
    EXPECT_EQ(server.Client(0).State(), wsClosed);
}

TEST(WSocketServerLifetime, DestroyedServerRunsNoHandlerAndDropsItsClients)
{
    EventLoop loop;
    int calls = 0;
    auto server = std::make_unique<TWSocketServer>(loop, "Doomed");
    server->SetAddr("127.0.0.1");
    server->SetPort("0");
    server->OnClientConnect = [&](TWSocketServer&, TWSocketClient& client, int) {
        client.OnSessionClosed = [&](TWSocket&, int) { ++calls; };
        client.OnDataAvailable = [&](TWSocket&, int) { ++calls; };
    };
    server->OnClientDisconnect = [&](TWSocketServer&, TWSocketClient&, int) { ++calls; };
    server->Listen();
    RawSocket peer = RawSocket::Connect(server->BoundPort());
    ASSERT_TRUE(RunUntil(loop, [&] { return server->ClientCount() == 1; }));
    RawSocket late = RawSocket::Connect(server->BoundPort());  // accept still pending
    peer.Write("data\r\n");
    server->OnClientConnect = [&](TWSocketServer&, TWSocketClient&, int) { ++calls; };
    server.reset();
    loop.RunFor(50ms);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(RunUntil(loop, [&] { return !peer.Drain(); }));
}

// Holds the descriptor limit down while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

TEST_F(ServerTest, OutOfDescriptorsNeitherSpinsNorStopsAccepting)
{
    // Turn the loop once first: a sanitizer's runtime checks need descriptors
    // the first time they meet a call site.
    loop.Poll();
    std::vector<RawSocket> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(ConnectPeer());
    std::size_t handlersRun = 0;
    {
        // The lowest free descriptor becomes the limit: every accept fails.
        const int next = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(next, 0);
        ::close(next);
        DescriptorLimit limit(static_cast<rlim_t>(next));
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until) {
            handlersRun += loop.Poll();
            ::usleep(1000);
        }
        EXPECT_EQ(server.ClientCount(), 0);
    }
    EXPECT_NE(server.LastError().find("accept failed"), std::string::npos) << server.LastError();
    EXPECT_LT(handlersRun, 50u);  // a few timed retries, not a hot loop
    EXPECT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 3; }));
}

}  // namespace
}  // namespace qel::net
