// What the real Qel_Corvane tells a service manager through its notify
// socket: ready once it listens, its connections, a watchdog beat every tick
// and the beginning of a stop.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ServiceKeyFile.h"
#include "tests/support/TempDir.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

std::string Q(std::uint16_t port) { return "\"" + std::to_string(port) + "\""; }

// One connection attempt, no retry: whether something listens right now.
bool ListensNow(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

TEST(ServiceNotify, ReadyOnceListeningThenStatusOnEachConnectionChangeWatchdogEveryTickAndStoppingOnSigterm)
{
    TempDir dir;
    NotifySocket notify(dir.File("notify"));
    ChildProcess feed(QEL_FEED_SIM, {"--bind", "127.0.0.1", "--port", "0", "--rate", "5"});
    const std::uint16_t feedPort = ListeningPort(feed);
    ASSERT_NE(feedPort, 0);
    const std::uint16_t commandPort = FreeLoopbackPort();
    const std::uint16_t outputPort = FreeLoopbackPort();
    WriteServiceKey(dir.File("HKLM.reg"),
                    {{"Command Address", "\"127.0.0.1\""}, {"Command Port", Q(commandPort)},
                     {"Output Server IP", "\"127.0.0.1\""}, {"Output Server Port", Q(outputPort)},
                     {"Input IP Address", "\"127.0.0.1\""}, {"Input Port", Q(feedPort)},
                     {"Output IP Address", "\"127.0.0.1\""}, {"Output Port", Q(1)}, {"Timeout", "dword:0000000a"}});
    ChildProcess relay(QEL_CORVANE, {},
                       {{"QEL_CORVANE_HOME", dir.Path().string()}, {"QEL_REGISTRY", dir.File("HKLM.reg").string()},
                        {"NOTIFY_SOCKET", notify.Name()}});

    // Ready comes first, with the status, and only once both ports take connections.
    const auto ready = notify.Receive(10s);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->rfind("READY=1\nSTATUS=", 0), 0u) << *ready;
    EXPECT_NE(ready->find(", upstream 127.0.0.1:1 not connected, 0 consumers"), std::string::npos) << *ready;
    EXPECT_TRUE(ListensNow(commandPort));
    EXPECT_TRUE(ListensNow(outputPort));

    const std::string feedAt = "127.0.0.1:" + std::to_string(feedPort);
    EXPECT_TRUE(notify.WaitFor("STATUS=receiving from " + feedAt + ", upstream 127.0.0.1:1 not connected, 0 consumers"));
    LineClient consumer;
    ASSERT_TRUE(consumer.Connect(outputPort));
    const auto joined = notify.WaitFor(", 1 consumer");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, "STATUS=receiving from " + feedAt + ", upstream 127.0.0.1:1 not connected, 1 consumer");
    consumer.Close();
    EXPECT_TRUE(notify.WaitFor(", 0 consumers"));

    // One beat per one-second tick, and nothing else while nothing changes.
    const auto start = std::chrono::steady_clock::now();
    int beats = 0;
    while (std::chrono::steady_clock::now() - start < 3500ms)
        if (auto message = notify.Receive(500ms); message && *message == "WATCHDOG=1") ++beats;
    EXPECT_GE(beats, 3);
    EXPECT_LE(beats, 4);

    relay.Terminate();
    EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
    EXPECT_EQ(relay.Wait(), 0);
    // The stop's own closing of connections is no news for the service manager.
    while (auto message = notify.Receive(200ms)) EXPECT_EQ(message->find("STATUS="), std::string::npos) << *message;
}

}  // namespace
}  // namespace qel::test
