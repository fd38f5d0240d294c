// Hostile peers against the real relay, one row per way in: what a web page,
// a LAN host or a local user sends to which server, in which writes and over
// how many connections, and what must follow. Every row also checks that no
// forged byte ("FORGED") reached a consumer or the upstream, that the access
// code is unchanged, that a loopback client still gets in, and that the
// relay still relays.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <thread>

#include "tests/faults/FaultFixture.h"
#include "tests/support/OwnNetwork.h"

namespace qel::test {
namespace {

using namespace std::string_literals;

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
    // Addresses of one host the connections take turns at: From and the
    // ones after it in its /24.
    int Addresses = 1;
    // Values added to the relay's key.
    std::vector<std::pair<std::string, std::string>> Settings = {};
    // What the activity log and the day's input logs may grow by, at most
    // (0: not measured), and a text the activity log must hold exactly once.
    std::uintmax_t MaxLogGrowth = 0;
    std::uintmax_t MaxInputLog = 0;
    std::string Once = {};
    // The local user whose socket each connection is (-1: the test's own).
    int AsUser = -1;
    // The relay's code page (empty: its default).
    std::string Page = {};
};

void PrintTo(const HostilePeerCase& c, std::ostream* out) { *out << c.Name; }

// A raw client that can come from another local address and reads nothing
// unless asked.
struct RawPeer {
    int Fd = -1;
    std::string Received;

    RawPeer(const std::string& from, std::uint16_t port, int asUser = -1)
    {
        // The kernel gives a socket to the file-system user of the thread
        // that makes it: another user's socket without another process.
        const int self = static_cast<int>(::geteuid());
        if (asUser >= 0) ::setfsuid(static_cast<uid_t>(asUser));
        const bool v6 = from.find(':') != std::string::npos;
        Fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (asUser >= 0) ::setfsuid(static_cast<uid_t>(self));
        sockaddr_storage source{};
        sockaddr_storage target{};
        socklen_t size = sizeof(sockaddr_in);
        if (v6) {
            auto& from6 = reinterpret_cast<sockaddr_in6&>(source);
            auto& to6 = reinterpret_cast<sockaddr_in6&>(target);
            from6.sin6_family = to6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, from.c_str(), &from6.sin6_addr);
            to6.sin6_addr = in6addr_loopback;
            to6.sin6_port = htons(port);
            size = sizeof(sockaddr_in6);
        } else {
            auto& from4 = reinterpret_cast<sockaddr_in&>(source);
            auto& to4 = reinterpret_cast<sockaddr_in&>(target);
            from4.sin_family = to4.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &from4.sin_addr);
            to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to4.sin_port = htons(port);
        }
        if (::bind(Fd, reinterpret_cast<const sockaddr*>(&source), size) != 0 ||
            ::connect(Fd, reinterpret_cast<const sockaddr*>(&target), size) != 0) {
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
    if (c.AsUser >= 0 && ::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
    std::vector<std::string> from;
    if (!c.From.empty()) {
        QEL_RUN_IN_OWN_NETWORK();
        // The host's addresses count up in its last part (hexadecimal in IPv6).
        const bool v6 = c.From.find(':') != std::string::npos;
        const std::size_t host = c.From.rfind(v6 ? ':' : '.') + 1;
        const int first = std::stoi(c.From.substr(host), nullptr, v6 ? 16 : 10);
        for (int i = 0; i < c.Addresses; ++i) {
            std::ostringstream part;
            part << (v6 ? std::hex : std::dec) << first + i;
            from.push_back(c.From.substr(0, host) + part.str());
            ASSERT_EQ(std::system(("ip addr add " + from.back() + (v6 ? "/128 nodad" : "/32") + " dev lo").c_str()), 0);
        }
    }
    if (!c.Page.empty()) ExtraEnvironment.emplace_back("QEL_CODEPAGE", c.Page);
    LineClient consumer;
    StartAllWithConsumer(consumer, c.Settings);
    [[maybe_unused]] const long before = ResidentKiB(Relay->Pid());
    const std::uintmax_t logBefore = ActivityLog().size();

    const std::string banner = std::string(BannerOf(c.To)) + "\r\n";
    std::vector<RawPeer> peers;
    int closed = 0;
    for (int i = 0; i < c.Connections; ++i) {
        RawPeer& peer = peers.emplace_back(from.empty() ? "127.0.0.1" : from[static_cast<std::size_t>(i) % from.size()],
                                           PortOf(c.To), c.AsUser);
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
    if (c.MaxLogGrowth > 0) {
        EXPECT_LE(ActivityLog().size() - logBefore, c.MaxLogGrowth);
    }
    if (c.MaxInputLog > 0) {
        std::uintmax_t inputLogs = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Home))
            if (entry.path().filename().string().starts_with("Qel_Corvane_")) inputLogs += entry.file_size();
        EXPECT_LE(inputLogs, c.MaxInputLog);
    }
    if (!c.Once.empty()) {
        EXPECT_TRUE(WaitForLog(c.Once)) << ActivityLog();
        EXPECT_EQ(Count(ActivityLog(), c.Once), 1) << ActivityLog();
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

// A ClientHello as a browser sends it to https://127.0.0.1:port, in TLS
// records of at most 16 KiB, carrying ticket as its session ticket (a page's
// own TLS server chooses those bytes).
std::string ClientHello(const std::string& ticket)
{
    const auto u16 = [](std::size_t n) {
        return std::string{static_cast<char>((n >> 8) & 255), static_cast<char>(n & 255)};
    };
    const std::string host = "127.0.0.1";
    const std::string sni = u16(host.size() + 3) + '\0' + u16(host.size()) + host;
    const std::string extensions = std::string("\x00\x00", 2) + u16(sni.size()) + sni + "\x00\x23" + u16(ticket.size()) +
                                   ticket + std::string("\x00\x0b\x00\x02\x01\x00", 6);
    const std::string ciphers = "\x13\x01\x13\x02\xc0\x2b\xc0\x2f\xc0\x2c\xc0\x30";
    std::string random(32, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 37 + 11);
    const std::string body = "\x03\x03" + random + "\x20" + random + u16(ciphers.size()) + ciphers +
                             std::string("\x01\x00", 2) + u16(extensions.size()) + extensions;
    const std::string handshake = "\x01" + std::string(1, static_cast<char>(body.size() >> 16)) + u16(body.size()) + body;
    std::string records;
    for (std::size_t at = 0; at < handshake.size(); at += 16384) {
        const std::string part = handshake.substr(at, 16384);
        records += "\x16\x03\x01" + u16(part.size()) + part;
    }
    return records;
}

std::string Repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

std::string Lines(std::size_t bytes)
{
    const std::string line = std::string(998, 'x') + "\r\n";
    std::string all;
    while (all.size() < bytes) all += line;
    return all;
}

// The same write count times (20 ms apart).
std::vector<std::string> RepeatedWrites(const std::string& write, int count)
{
    return std::vector<std::string>(static_cast<std::size_t>(count), write);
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
        // Another account on the machine: closed before the banner, so the
        // access code and every command stay out of its reach, while the
        // test's own user (the console's) is served throughout.
        HostilePeerCase{"AnotherLocalUserAtTheCommandPort", Server::Command, {"$CODE\r\n$SET CODE FORGED\r\n"}, 3, 3,
                        {"] Command Socket: local user 65534 at 127.0.0.1:"}, {}, {}, 0, {}, 0, true, 1, {}, 0, 0, {}, 65534},
        // Bursts leave no read buffers behind once the peers go quiet.
        HostilePeerCase{"BurstsOnTheCommandPort", Server::Command, {Lines(1024 * 1024)}, 64, 0, {}, {}, {},
                        8 * 1024},
        HostilePeerCase{"ConsumersThatSend", Server::Output, {Lines(1024 * 1024)}, 64, 0, {}, {}, {}, 8 * 1024},
        // A browser's TLS handshake whose session ticket a rebinding page
        // chose: text lines inside binary bytes. Closed at its first byte.
        HostilePeerCase{"TlsHelloCarryingCommandsToTheCommandPort", Server::Command,
                        {ClientHello("\r\n$SET OUTPUT 10.77.0.2 51000\r\n$SET CODE FORGED\r\n")}, 1, 1,
                        {"] Command Socket: bytes that are not text (0x16) from 127.0.0.1:"}},
        HostilePeerCase{"TlsHelloCarryingFeedLinesToTheInputServer", Server::Input,
                        {ClientHello("\r\n$F,999,00:00:00,FORGED\r\n")}, 1, 1,
                        {"] InputServer: bytes that are not text (0x16) from 127.0.0.1:"}},
        HostilePeerCase{"PlainTlsHellosToTheInputServer", Server::Input, {ClientHello(std::string(192, '\x5a'))}, 50,
                        50, {"] InputServer: bytes that are not text (0x16) from 127.0.0.1:"}},
        HostilePeerCase{"BigTlsHelloOfSavesToTheCommandPort", Server::Command,
                        {ClientHello(Repeated("\r\n$SAVE", 9000) + "\r\n$SET CODE FORGED\r\n")}, 1, 1,
                        {"] Command Socket: bytes that are not text (0x16) from 127.0.0.1:"}},
        // Control bytes close the client; what came before them in the same
        // read never runs.
        HostilePeerCase{"NulInAFeedLine", Server::Input, {"$F,999,12:00:00,FORGED\0\r\n"s}, 1, 1,
                        {"] InputServer: bytes that are not text (0x00) from 127.0.0.1:"}},
        HostilePeerCase{"EscapeAfterACommandInOneWrite", Server::Command, {"$SET CODE FORGED\r\n\x1b[2J\r\n"}, 1, 1,
                        {"] Command Socket: bytes that are not text (0x1B) from 127.0.0.1:"}},
        HostilePeerCase{"Windows1252UndefinedByteInAFeedLine", Server::Input, {"$F,999,12:00:00,FORGED\x81\r\n"}, 1,
                        1, {"] InputServer: bytes that are not text (0x81) from 127.0.0.1:"}},
        // In UTF-8 the bytes of a C1 control are each allowed alone.
        HostilePeerCase{.Name = "Utf8C1ControlInAFeedLine", .To = Server::Input,
                        .Writes = {"$F,999,12:00:00,FORGED\xC2\x9B" "2J\r\n"}, .Closed = 1,
                        .Logged = {"] InputServer: bytes that are not text (0x9B) from 127.0.0.1:"}, .Page = "65001"},
        // Thousands of text commands in one write all run, a few per turn.
        HostilePeerCase{"ThousandsOfSavesInOneWrite", Server::Command, {Repeated("$SAVE\r\n", 9000) + "$CODE\r\n"}, 1,
                        0, {}, {}, "[SOURCE:Set email]"},
        // Fifteen addresses of one host hold no more than its network's share.
        HostilePeerCase{"ManyAddressesOfOneHostOnTheOutputServer", Server::Output, {}, 75, 11,
                        {"] OutputServer holds 64 clients from the network of 10.77.0."}, "10.77.0.1", {}, 0, {}, 0,
                        true, 15},
        // In IPv6 the host's network is its /64; another /64 is another network.
        HostilePeerCase{.Name = "ManyAddressesOfOneIpv6HostOnTheOutputServer", .To = Server::Output, .Writes = {},
                        .Connections = 75, .Closed = 11,
                        .Logged = {"] OutputServer holds 64 clients from the network of fd00:77::"},
                        .From = "fd00:77::1", .Addresses = 15, .Settings = {{"Output Server IP", "\"::\""}}},
        // Unfinished megabytes keep no read buffers once the peers go quiet.
        HostilePeerCase{"UnfinishedMegabytesOnTheInputServer", Server::Input, {std::string(1024 * 1024, 'x')}, 64, 0,
                        {}, {}, {}, 8 * 1024},
        // Long redirects for three seconds: each echo is cut and few a second
        // are written; the log grows by kilobytes, not by what was sent.
        HostilePeerCase{"LongRedirectsOnTheCommandPort", Server::Command,
                        RepeatedWrites("$REDIRECT 127.0.0.1 1 " + std::string(60 * 1024, 'R') + "\r\n", 150), 1, 0,
                        {"more bytes not written)"}, {}, {}, 0, {}, 0, true, 1, {}, 96 * 1024},
        // A flood into the input server with the input log on stops at the
        // day's limit, which one line says.
        HostilePeerCase{"FloodIntoTheInputLog", Server::Input, RepeatedWrites(Lines(512 * 1024), 6), 1, 0, {}, {}, {}, 0,
                        {}, 0, true, 1, {{"Log Input", "dword:00000001"}, {"Input Log Limit", "dword:00000001"}}, 0,
                        1024 * 1024 + 4096, "has reached its daily limit of 1 MB"}),
    [](const ::testing::TestParamInfo<HostilePeerCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace qel::test
