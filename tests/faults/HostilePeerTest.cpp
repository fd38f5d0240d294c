// Hostile peers against the real relay, one row per way in: what a web page,
// a LAN host or a local user sends to which server, in which writes and over
// how many connections, and what must follow. Every row also checks that no
// forged byte ("FORGED") reached a consumer or the upstream, that the access
// code is unchanged, that a loopback client still gets in, and that the
// relay still relays.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <thread>

#include "tests/faults/FaultFixture.h"
#include "tests/support/OwnNetwork.h"

namespace qel::test {
namespace {

struct HostilePeerCase {
    const char* Name;
    Server To;
    // Written one after another on each connection, with a pause between.
    std::vector<std::string> Writes;
    int Connections = 1;
    // How many of them the relay closes (the last ones, for a limit).
    int Closed = 0;
    // Texts the activity log must hold.
    std::vector<std::string> Logged = {};
    // A source address other than loopback (in a network namespace of the
    // test's own); empty: 127.0.0.1.
    std::string From = {};
    // What the last connection must be answered, when it stays open.
    std::string Reply = {};
    // Resident memory three quiet seconds after the writes, above what it was
    // before, at most (0: not measured).
    long MaxGrowthKiB = 0;
    // A text the activity log may hold at most this often (empty: none).
    std::string Limited = {};
    int LimitedAtMost = 0;
    // False: each connection is closed by the peer after its writes.
    bool Hold = true;
};

void PrintTo(const HostilePeerCase& c, std::ostream* out) { *out << c.Name; }

// A raw client that can come from another local address and reads nothing
// unless asked.
struct RawPeer {
    int Fd = -1;
    std::string Received;

    RawPeer(const std::string& from, std::uint16_t port)
    {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(port);
        if (::bind(Fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(Fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(Fd);
            Fd = -1;
        }
    }
    RawPeer(RawPeer&& other) noexcept : Fd(other.Fd), Received(std::move(other.Received)) { other.Fd = -1; }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer()
    {
        if (Fd >= 0) ::close(Fd);
    }

    bool Write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until text has come, the peer closes or the time is up; true
    // when the peer closed.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (text.empty() || Received.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            Received.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }
};

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class HostilePeerTest : public FaultFixture, public ::testing::WithParamInterface<HostilePeerCase> {
};

TEST_P(HostilePeerTest, KeptOutAndNothingForged)
{
    const HostilePeerCase& c = GetParam();
    if (!c.From.empty()) {
        QEL_RUN_IN_OWN_NETWORK();
        ASSERT_EQ(std::system(("ip addr add " + c.From + "/32 dev lo").c_str()), 0);
    }
    LineClient consumer;
    StartAllWithConsumer(consumer);
    [[maybe_unused]] const long before = ResidentKiB(Relay->Pid());

    const std::string banner = std::string(BannerOf(c.To)) + "\r\n";
    std::vector<RawPeer> peers;
    int closed = 0;
    for (int i = 0; i < c.Connections; ++i) {
        RawPeer& peer = peers.emplace_back(c.From.empty() ? "127.0.0.1" : c.From, PortOf(c.To));
        ASSERT_GE(peer.Fd, 0) << "connection " << i;
        // A peer over a limit is closed before it is greeted.
        if (peer.ReadUntil(banner, 5s)) {
            ++closed;
            continue;
        }
        ASSERT_NE(peer.Received.find(banner), std::string::npos) << "connection " << i << ": " << peer.Received;
        for (const std::string& bytes : c.Writes) {
            if (!peer.Write(bytes)) break;
            std::this_thread::sleep_for(20ms);
        }
        if (!c.Hold) peers.pop_back();
    }
    // Closing is prompt: a moment covers every connection.
    std::this_thread::sleep_for(500ms);
    for (RawPeer& peer : peers)
        if (peer.Received.find(banner) != std::string::npos && peer.ReadUntil(c.Reply, c.Reply.empty() ? 10ms : 5s))
            ++closed;
    EXPECT_EQ(closed, c.Closed);
    if (!c.Reply.empty()) {
        EXPECT_NE(peers.back().Received.find(c.Reply), std::string::npos) << peers.back().Received;
    }
    for (const std::string& text : c.Logged) EXPECT_TRUE(WaitForLog(text)) << text << "\n" << ActivityLog();

    // Loopback (the local console) still gets in while the peers are held.
    LineClient local;
    ASSERT_TRUE(local.Connect(PortOf(c.To)));
    EXPECT_EQ(local.ReadLine(), BannerOf(c.To));
    local.Close();

#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer its allocator (quarantine, caches per size class)
    // decides what stays resident: the bound is the relay's only here.
    if (c.MaxGrowthKiB > 0) {
        std::this_thread::sleep_for(3s);
        EXPECT_LE(ResidentKiB(Relay->Pid()) - before, c.MaxGrowthKiB) << "before: " << before << " KiB";
    }
#endif
    if (!c.Limited.empty()) {
        EXPECT_TRUE(WaitForLog("more lines about connections not written")) << ActivityLog();
        EXPECT_LE(Count(ActivityLog(), c.Limited), c.LimitedAtMost);
    }
    peers.clear();

    // Nothing forged went anywhere, nothing ran.
    for (const std::string& line : consumer.ReadLinesUntilQuiet(500ms))
        EXPECT_EQ(line.find("FORGED"), std::string::npos) << line;
    EXPECT_EQ(Upstream->Stdout().find("FORGED"), std::string::npos);
    ASSERT_TRUE(Command.SendLine("$CODE"));
    EXPECT_EQ(Command.ReadLine(), "[SOURCE:Set email]");
    ExpectRelaying(1);
}

std::string Lines(std::size_t bytes)
{
    const std::string line = std::string(998, 'x') + "\r\n";
    std::string all;
    while (all.size() < bytes) all += line;
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostilePeerTest,
    ::testing::Values(
        // A web page's fetch() or form POST to the input server.
        HostilePeerCase{"WebPagePostsFeedLinesToTheInputServer", Server::Input,
                        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example\r\nContent-Type: "
                         "text/plain\r\nContent-Length: 24\r\n\r\n$F,999,12:00:00,FORGED\r\n"},
                        1, 1, {"] InputServer: HTTP request from 127.0.0.1:"}},
        HostilePeerCase{"WebPageBodyInALaterWrite", Server::Input,
                        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "$F,999,12:00:00,FORGED\r\n"}, 1, 1,
                        {"] InputServer: HTTP request from 127.0.0.1:"}},
        // A request line counts from its method and blank, before its end.
        HostilePeerCase{"RequestLineCutBeforeItsEnd", Server::Input,
                        {"POST /$F,999,12:00:00,FORGED", "\r\n$F,999,12:00:00,FORGED\r\n"}, 1, 1,
                        {"] InputServer: HTTP request from 127.0.0.1:"}},
        HostilePeerCase{"OverLongRequestLineOnTheCommandPort", Server::Command,
                        {"GET /" + std::string(65531, 'A') + "$SET CODE FORGED HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 1,
                        1, {"] Command Socket: HTTP request from 127.0.0.1:"}},
        // A line over the limit is dropped whole: no piece of it runs.
        HostilePeerCase{"OverLongLineOnTheCommandPortIsDroppedWhole", Server::Command,
                        {std::string(65536, 'A') + "$SET CODE FORGED\r\n$CODE\r\n"}, 1, 0,
                        {"] CommandSocket: a line longer than 65536 bytes from 127.0.0.1:"}, {}, "[SOURCE:Set email]"},
        HostilePeerCase{"OverLongLineAmongTheFeedsLines", Server::Input,
                        {"$F,999," + std::string(70000, 'x') + ",FORGED\r\n"}, 1, 0,
                        {"] InputServer: a line longer than 65536 bytes from 127.0.0.1:"}},
        // A source's unfinished last line is never glued to another's line.
        HostilePeerCase{"UnfinishedLineOfAClosingSource", Server::Input, {"$F,999,12:00:00,FORGED"}, 1, 0,
                        {"] InputServer: an unfinished last line of 22 bytes from 127.0.0.1:"}, {}, {}, 0, {}, 0, false},
        // Connecting and closing in a loop cannot grow the log without bound.
        HostilePeerCase{"ConnectAndCloseStormOnTheOutputServer", Server::Output, {}, 300, 0, {}, {}, {}, 0,
                        "Connected at:", 60, false},
        // One host cannot take every place; loopback still gets in.
        HostilePeerCase{"OneHostOnTheInputServer", Server::Input, {}, 20, 4,
                        {"] InputServer holds 16 clients from 10.77.0.1: 10.77.0.1:"}, "10.77.0.1"},
        HostilePeerCase{"OneHostOnTheOutputServer", Server::Output, {}, 20, 4,
                        {"] OutputServer holds 16 clients from 10.77.0.1: 10.77.0.1:"}, "10.77.0.1"},
        HostilePeerCase{"OneHostOnTheCommandPort", Server::Command, {}, 10, 2,
                        {"] CommandSocket holds 8 clients from 10.77.0.1: 10.77.0.1:"}, "10.77.0.1"},
        // Bursts leave no read buffers behind once the peers go quiet.
        HostilePeerCase{"BurstsOnTheCommandPort", Server::Command, {Lines(1024 * 1024)}, 64, 0, {}, {}, {},
                        8 * 1024},
        HostilePeerCase{"ConsumersThatSend", Server::Output, {Lines(1024 * 1024)}, 64, 0, {}, {}, {}, 8 * 1024}),
    [](const ::testing::TestParamInfo<HostilePeerCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace qel::test
