#include "bench/BenchNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace qel::bench {

namespace {

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

[[noreturn]] void Fail(const std::string& what)
{
    // The message takes its text from errno at the moment of the throw, so errno must still hold
    // the failing call's code.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

int ListenLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        Fail("listen on 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

std::uint16_t LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) Fail("getsockname");
    return ntohs(address.sin_port);
}

std::uint16_t FreeLoopbackPort()
{
    const int fd = ListenLoopback(0);
    const std::uint16_t port = LocalPort(fd);
    ::close(fd);
    return port;
}

int AcceptWithin(int listener, std::chrono::milliseconds within)
{
    pollfd p{listener, POLLIN, 0};
    // A timeout (0) and a poll error (negative) both return -1, so a caller cannot tell them
    // apart.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectLoopback(std::uint16_t port, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    const sockaddr_in address = Loopback(port);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) Fail("socket");
        // A failed connect leaves the socket unusable, so each try closes it and opens a fresh
        // one.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        // The child may not listen yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl");
}

void SetNoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::int64_t NowNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // For example, 3 s and 500 ns give 3,000,000,500; the int64 product of the seconds cannot
    // overflow for any realistic monotonic time.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace qel::bench
