/*
 * Receives datagrams on a Unix socket bound at a file path, so a test can wait for messages a
 * child sends there. The constructor binds the path, and Receive returns one datagram within a
 * timeout. WaitFor drops datagrams until one contains the text. The destructor closes the socket
 * and removes the path's file.
 */
#include "tests/support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qel::test {

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path_.string();
    // The path must leave room for the terminating NUL, which the zeroed address supplies.
    if (name.size() >= sizeof address.sun_path) throw std::runtime_error("notify socket path too long: " + name);
    std::memcpy(address.sun_path, name.data(), name.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind the notify socket " + name + ": " + std::strerror(errno));
}

NotifySocket::~NotifySocket()
{
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    // The error_code form ignores a failure to remove, so the destructor does not throw.
    std::filesystem::remove(path_, ec);
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout)
{
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    // One datagram per call; one longer than 4096 bytes is cut to that size.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> NotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        auto message = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        // A timeout ends the wait at once; messages without the text are discarded.
        if (!message) return std::nullopt;
        if (message->find(text) != std::string::npos) return message;
    }
    return std::nullopt;
}

}  // namespace qel::test
