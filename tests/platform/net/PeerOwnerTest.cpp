// Who is at the other end of a loopback connection, as the kernel tells.

#include "platform/net/WSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/platform/net/NetTestSupport.h"

namespace qel::net {
namespace {

using test::RunUntil;

struct OwnerCase {
    const char* Name;
    const char* Address;  // the server's and the peer's
    int AsUser;           // the peer socket's user; -1: the test's own
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.Name; }

// A blocking socket connected to address:port, made as user asUser: the
// kernel gives a socket to the file-system user of the thread that makes it.
int ConnectAs(const std::string& address, const std::string& port, int asUser)
{
    const bool v6 = address.find(':') != std::string::npos;
    const uid_t self = ::geteuid();
    if (asUser >= 0) ::setfsuid(static_cast<uid_t>(asUser));
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (asUser >= 0) ::setfsuid(self);
    sockaddr_storage target{};
    socklen_t size = 0;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(target);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
        size = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(target);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
        size = sizeof in;
    }
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class PeerOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(PeerOwnerTest, TheKernelNamesTheUserOfALoopbackPeer)
{
    const OwnerCase& c = GetParam();
    if (c.AsUser >= 0 && ::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
    EventLoop loop;
    TWSocketServer server(loop, "Server");
    server.SetAddr(c.Address);
    server.SetPort("0");
    std::optional<std::optional<unsigned>> seen;
    server.OnClientConnect = [&](TWSocketServer&, TWSocketClient& client, int) { seen = client.PeerOwner(); };
    try {
        server.Listen();
    } catch (const ESocketException& e) {
        GTEST_SKIP() << "cannot listen on " << c.Address << ": " << e.what();
    }
    const int fd = ConnectAs(c.Address, server.BoundPort(), c.AsUser);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil(loop, [&] { return seen.has_value(); }));
    ::close(fd);
    ASSERT_TRUE(seen->has_value()) << "the kernel did not say";
    EXPECT_EQ(**seen, c.AsUser >= 0 ? static_cast<unsigned>(c.AsUser) : ::geteuid());
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerOwnerTest,
                         ::testing::Values(OwnerCase{"OwnUserOnIPv4", "127.0.0.1", -1},
                                           OwnerCase{"OtherUserOnIPv4", "127.0.0.1", 65534},
                                           OwnerCase{"OtherUserOnAnotherLoopbackAddress", "127.3.4.5", 4321},
                                           OwnerCase{"OtherUserOnIPv6", "::1", 65534}),
                         [](const ::testing::TestParamInfo<OwnerCase>& param) { return std::string(param.param.Name); });

// A socket that is not connected has nobody at its other end.
TEST(PeerOwner, NothingWithoutAConnection)
{
    EventLoop loop;
    TWSocket socket(loop, "Idle");
    EXPECT_FALSE(socket.PeerOwner().has_value());
}

}  // namespace
}  // namespace qel::net
