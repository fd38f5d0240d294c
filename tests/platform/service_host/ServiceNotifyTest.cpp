/*
 * Checks the service-manager notifications against a socket the test binds itself: each Notify
 * call must send exactly one datagram to the AF_UNIX name in NOTIFY_SOCKET, a leading "@" meaning
 * an abstract name, while an unset, empty or non-AF_UNIX value must send nothing and raise no
 * error.
 */
#include "platform/service_host/ServiceNotify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/NotifySocket.h"
#include "tests/support/TempDir.h"

namespace qel::svc {
namespace {

using namespace std::chrono_literals;

TEST(ServiceNotify, EachCallIsOneDatagramAndAStatusStaysOneLine)
{
    test::TempDir dir;
    test::NotifySocket manager(dir.File("notify"));
    ::setenv("NOTIFY_SOCKET", manager.Name().c_str(), 1);
    NotifyReady("up");
    // CR and LF each become a space, so "two\r\nlines" arrives as "two  lines" with two spaces.
    NotifyStatus("two\r\nlines");
    NotifyWatchdog();
    NotifyStopping();
    for (const char* expected : {"READY=1\nSTATUS=up", "STATUS=two  lines", "WATCHDOG=1", "STOPPING=1"})
        EXPECT_EQ(manager.Receive(2s), expected);
}

TEST(ServiceNotify, AnAbstractSocketIsReachedThroughItsAtSign)
{
    const std::string name = "qel-notify-test-" + std::to_string(::getpid());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value-initialised address, which makes the name abstract;
    // the length passed to bind covers that zero byte and the name, with no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    NotifyWatchdog();
    char buffer[64] = {};
    // 10 is the length of "WATCHDOG=1", so no terminator or newline is sent; MSG_DONTWAIT makes
    // the check fail instead of blocking when nothing came.
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 10);
    EXPECT_STREQ(buffer, "WATCHDOG=1");
    ::close(fd);
}

TEST(ServiceNotify, NothingIsSentWithoutAServiceManager)
{
    test::TempDir dir;
    test::NotifySocket manager(dir.File("notify"));
    // Unset, empty or not an AF_UNIX name: no datagram, no error.
    for (const char* value : {static_cast<const char*>(nullptr), "", "notify", "vsock:2:1234"}) {
        if (value == nullptr)
            ::unsetenv("NOTIFY_SOCKET");
        else
            ::setenv("NOTIFY_SOCKET", value, 1);
        NotifyReady("up");
        NotifyWatchdog();
    }
    EXPECT_FALSE(manager.Receive(200ms).has_value());
}

}  // namespace
}  // namespace qel::svc
