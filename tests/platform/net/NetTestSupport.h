#pragma once
// Loopback peers and a bounded loop runner for the socket tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net/EventLoop.h"

namespace qel::net::test {

using namespace std::chrono_literals;

// Turns the loop until done() holds or the deadline passes.
inline bool RunUntil(EventLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        loop.RunFor(5ms);
    }
    return true;
}

// A plain non-blocking socket on 127.0.0.1, driven by the test itself, so
// that it never needs the loop under test to make progress.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int fd) : fd_(fd) { SetNonBlocking(); }
    RawSocket(RawSocket&& other) noexcept : received(std::move(other.received)), fd_(other.fd_) { other.fd_ = -1; }
    RawSocket& operator=(RawSocket&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        std::swap(received, other.received);
        return *this;
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    ~RawSocket() { Close(); }

    // Connects to 127.0.0.1:port (completes at once on loopback).
    static RawSocket Connect(const std::string& port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = Loopback(static_cast<std::uint16_t>(std::stoi(port)));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed: " + std::to_string(errno));
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return RawSocket(fd);
    }

    // A listening socket on 127.0.0.1 with a free port; receiveBuffer > 0
    // shrinks the buffer of the connections it accepts.
    static RawSocket Listen(int receiveBuffer = 0)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const sockaddr_in address = Loopback(0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            throw std::runtime_error("listen failed: " + std::to_string(errno));
        }
        return RawSocket(fd);
    }

    std::string Port() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return std::to_string(ntohs(address.sin_port));
    }

    // Accepts one connection if one is waiting.
    bool Accept(RawSocket& peer)
    {
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) return false;
        peer = RawSocket(fd);
        return true;
    }

    void Write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) throw std::runtime_error("send failed: " + std::to_string(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends what the socket takes now; how many bytes that was.
    std::size_t WriteSome(std::string_view bytes)
    {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) throw std::runtime_error("send failed: " + std::to_string(errno));
            written += static_cast<std::size_t>(n);
        }
        return written;
    }

    // Reads what has arrived into received; false once the peer has closed.
    bool Drain()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    void Close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string received;

private:
    static sockaddr_in Loopback(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    void SetNonBlocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

    int fd_ = -1;
};

}  // namespace qel::net::test
