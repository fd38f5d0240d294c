// Thousands of clients that connect and go at once, on every server: the
// relay accepts and frees them all, keeps no descriptor of them, and goes
// on relaying.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/faults/FaultFixture.h"
#include "tests/support/OwnNetwork.h"

namespace qel::test {
namespace {

constexpr int kConnections = 10000;  // on each server
constexpr int kInFlight = 50;

/*
 * Opens kInFlight connections at once, then ends them in three ways in turn:
 * a close at once (the banner may not even have gone out), a close after the
 * banner has come, and a reset.
 */
void Storm(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const timeval wait{5, 0};
    for (int done = 0; done < kConnections; done += kInFlight) {
        int fds[kInFlight];
        for (int& fd : fds) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << "connection " << done << " to port " << port << ": " << std::strerror(errno);
        }
        for (int i = 0; i < kInFlight; ++i) {
            if (i % 3 == 1) {
                char banner[64];
                ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                EXPECT_GT(::recv(fds[i], banner, sizeof banner, 0), 0) << "no banner on port " << port;
            } else if (i % 3 == 2) {
                const linger reset{1, 0};
                ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fds[i]);
        }
    }
}

class ConnectStormTest : public FaultFixture {};

TEST_F(ConnectStormTest, TenThousandConnectsAndDisconnectsOnEachServer)
{
    // Tens of thousands of loopback connections leave their ports waiting
    // for a while: a namespace of our own keeps them from everyone else's.
    if (ChildProcess::OwnNetworkAvailable()) QEL_RUN_IN_OWN_NETWORK();
    StartFeed();
    StartUpstream();
    StartRelay();
    ExpectStatus(0);
    const int descriptors = OpenDescriptors(Relay->Pid());

    const auto start = std::chrono::steady_clock::now();
    for (std::uint16_t port : {CommandPort, InputServerPort, OutputServerPort}) {
        Storm(port);
        if (HasFatalFailure()) return;
    }
    RecordProperty("storm_seconds",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));

    ExpectRelaying();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (OpenDescriptors(Relay->Pid()) != descriptors && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(OpenDescriptors(Relay->Pid()), descriptors);
}

}  // namespace
}  // namespace qel::test
