/*
 * Tests the test helpers themselves: LineClient's CR LF framing, connect retries and loopback-only
 * rule, plus ChildProcess's capture, exit codes, timeouts and cleanup. It also checks the
 * own-network run and TempDir's removal. RawServer is the byte-level peer for the framing cases.
 * It binds port 0 by default, reads the kernel-chosen port back, accepts one client and sends
 * exact chunks, so each case controls how bytes are split across reads.
 */
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qel::test::ChildProcess;
using qel::test::LineClient;

// A bare listening socket on loopback, for driving LineClient byte by byte.
class RawServer {
public:
    // Port 0 lets the kernel choose, and getsockname then puts the real port into port_; a fixed
    // port such as 50000 is used as given.
    explicit RawServer(std::uint16_t port = 0)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Bind, listen and getsockname must all succeed, otherwise construction throws.
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~RawServer()
    {
        CloseClient();
        close(listen_);
    }
    std::uint16_t Port() const { return port_; }
    // The listen backlog has taken the connection already, so this returns at once.
    void Accept() { client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); }
    void Send(std::string_view bytes)
    {
        // ASSERT_EQ in a void helper returns only from Send, not from the calling test, but a
        // short or failed send still fails the test.
        ASSERT_EQ(send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void CloseClient()
    {
        // Resetting to -1 makes a second call harmless, so the destructor can call it after a test
        // already closed the client.
        if (client_ >= 0) close(client_);
        client_ = -1;
    }

private:
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

// One framing scenario: each chunk is a separate send, lines are what ReadLine must yield in
// order, and pending is the incomplete tail the client keeps.
struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;  // left after the server closes
};

// Makes gtest print the case by its name instead of a byte dump.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class LineClientFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(LineClientFraming, SplitsOnCrLfOnly)
{
    const FramingCase& c = GetParam();
    RawServer server;
    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port(), 2s));
    server.Accept();
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
        server.Send(chunk);
        // Take what is complete now, so later bytes arrive in a separate read.
        while (auto line = client.ReadLine(50ms)) lines.push_back(*line);
    }
    // Closing the server side gives the client end of stream; remaining complete lines are then
    // drained while an unfinished tail stays pending.
    server.CloseClient();
    EXPECT_TRUE(client.WaitClosed(2s));
    while (auto line = client.ReadLine(50ms)) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(client.Pending(), c.pending);
    EXPECT_TRUE(client.PeerClosed());
}

// SplitAcrossReads traces the split: "$F" and ",1\r" give no line, the "\n" opening the third
// chunk completes "$F,1", then "$F,2" follows. BareLfStaysInLine shows a lone LF is line content.
// The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineClientFraming,
    testing::Values(FramingCase{"TwoLines", {"$F,1\r\n$F,2\r\n"}, {"$F,1", "$F,2"}, ""},
                    FramingCase{"SplitAcrossReads", {"$F", ",1\r", "\n$F,2\r\n"}, {"$F,1", "$F,2"}, ""},
                    FramingCase{"BareLfStaysInLine", {"a\nb\r\n"}, {"a\nb"}, ""},
                    FramingCase{"BytesKept", {"caf\xE9\r\n\r\n"}, {"caf\xE9", ""}, ""},
                    FramingCase{"UnfinishedLastLine", {"$F,1\r\n", "tail"}, {"$F,1"}, "tail"}),
    [](const testing::TestParamInfo<FramingCase>& c) { return c.param.name; });

TEST(LineClient, RetriesUntilTheServerListens)
{
    // The port is only found free; the thread binds it 200 ms later, so Connect must keep retrying
    // through refused attempts within its 3 s limit.
    std::uint16_t port = qel::test::FreeLoopbackPort();
    std::thread late([port] {
        std::this_thread::sleep_for(200ms);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // SO_REUSEADDR lets the late bind succeed even if the port still has connections in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 1);
        // The listener stays up 500 ms without accepting; Connect needs only the handshake, which
        // the backlog completes.
        std::this_thread::sleep_for(500ms);
        close(fd);
    });
    LineClient client;
    EXPECT_TRUE(client.Connect(port, 3s));
    late.join();
}

TEST(LineClient, RefusesAnythingButLoopback)
{
    LineClient client;
    // Each host is rejected with invalid_argument, and the client must stay unconnected
    // afterwards.
    for (const char* host : {"192.0.2.1", "0.0.0.0", "::1", "qel-nowhere.invalid"})
        EXPECT_THROW(client.Connect(9, 10ms, host), std::invalid_argument) << host;
    EXPECT_FALSE(client.Connected());
}

TEST(ChildProcess, CapturesOutputFeedsInputAndReportsExitCode)
{
    // The script prints the environment value, writes to stderr, blocks on read until WriteStdin
    // supplies a line, then exits with 3.
    ChildProcess child("/bin/sh", {"-c", "echo out-$QEL_X; echo err >&2; read l; echo got $l; exit 3"},
                       {{"QEL_X", "1"}});
    EXPECT_EQ(child.ReadLine(), "out-1");
    ASSERT_TRUE(child.WriteStdin("hello\n"));
    EXPECT_EQ(child.WaitForLine("got"), "got hello");
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_EQ(child.Stderr(), "err\n");
    EXPECT_EQ(child.Stdout(), "out-1\ngot hello\n");
    // After the exit, with all output consumed, ReadLine times out with nothing.
    EXPECT_EQ(child.ReadLine(10ms), std::nullopt);
}

TEST(ChildProcess, WaitTimesOutAndSignalsEndTheChild)
{
    ChildProcess child("/bin/sleep", {"30"});
    EXPECT_EQ(child.Wait(50ms), std::nullopt);
    child.Terminate();
    // A child ended by SIGTERM is expected to report 128 plus the signal number.
    EXPECT_EQ(child.Wait(), 128 + SIGTERM);
}

TEST(ChildProcess, DestructorKillsTheChild)
{
    pid_t pid;
    {
        ChildProcess child("/bin/sleep", {"30"});
        pid = child.Pid();
        EXPECT_TRUE(child.Running());
    }
    // Signal 0 only checks that the process exists. ESRCH shows it was also reaped, because an
    // unreaped zombie would still be found.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, MissingProgramThrows)
{
    qel::test::TempDir dir;
    // A name in a fresh empty directory cannot exist, so the constructor must throw instead of
    // returning a child.
    EXPECT_THROW(ChildProcess(dir.File("no-such-program")), std::runtime_error);
}

TEST(OwnNetwork, OnlyLoopbackIsThere)
{
    QEL_RUN_IN_OWN_NETWORK();
    std::vector<std::string> names;
    if (auto* interfaces = if_nameindex()) {
        // if_nameindex ends its array with an entry whose index is 0.
        for (auto* i = interfaces; i->if_index != 0; ++i) names.emplace_back(i->if_name);
        if_freenameindex(interfaces);
    }
    EXPECT_EQ(names, std::vector<std::string>{"lo"});
    // The default ports are free in here, whatever runs outside.
    RawServer server(50000);
    LineClient client;
    // The name localhost must also be accepted as loopback.
    EXPECT_TRUE(client.Connect(50000, 2s, "localhost"));
}

TEST(TempDir, RemovesItsFilesAtTheEnd)
{
    std::filesystem::path path;
    {
        qel::test::TempDir dir;
        path = dir.Path();
        // The content mixes CR LF and a high byte to check that both helpers keep bytes unchanged.
        qel::test::WriteFile(dir.File("HKLM.reg"), "a\r\nb\xE9");
        EXPECT_EQ(qel::test::ReadFile(dir.File("HKLM.reg")), "a\r\nb\xE9");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
