#pragma once
// A service manager's notify socket for tests: an AF_UNIX datagram socket
// bound in a temporary directory, to be named by NOTIFY_SOCKET. Each
// datagram is one message ("READY=1\nSTATUS=...").

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::test {

class NotifySocket {
public:
    // Binds the socket at path; throws std::runtime_error when it cannot.
    explicit NotifySocket(std::filesystem::path path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // What NOTIFY_SOCKET says to reach it.
    std::string Name() const { return path_.string(); }
    // The next message; nothing when none comes within the timeout.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Messages until one contains text; returns that one.
    std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace qel::test
