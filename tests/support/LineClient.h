#pragma once
// A blocking TCP client for tests, framed on CR LF, with a timeout on every
// wait. It connects only to loopback (127.0.0.0/8): any other address is
// refused before a packet is sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

class LineClient {
public:
    LineClient() = default;
    ~LineClient();
    LineClient(LineClient&& other) noexcept;
    LineClient& operator=(LineClient&& other) noexcept;
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Connects to host:port, trying again until the deadline while the server
    // is still starting. host is "localhost" or a 127.x.y.z literal; anything
    // else throws std::invalid_argument.
    bool Connect(std::uint16_t port, std::chrono::milliseconds within = std::chrono::seconds(5),
                 const std::string& host = "127.0.0.1");
    bool Connected() const { return fd_ >= 0; }
    // This end's port (0 when not connected), as the server sees it.
    std::uint16_t LocalPort() const;

    // Sends text and CR LF; false when the connection is gone.
    bool SendLine(std::string_view text);
    // Sends the bytes exactly.
    bool SendRaw(std::string_view bytes);

    // The next line, its bytes exactly, without the CR LF; nothing on timeout
    // or when the peer has closed (PeerClosed() tells which).
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every line until none arrives for quiet, the peer closes or limit is up.
    std::vector<std::string> ReadLinesUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads (and keeps) everything until the peer closes; false at the timeout.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once the peer has closed or reset the connection.
    bool PeerClosed() const { return peerClosed_; }
    // Bytes received that no ReadLine has taken: a line still without CR LF.
    std::string Pending() const { return buffer_.substr(taken_); }

    void Close();

private:
    // Waits up to timeout for data and appends it; false on timeout or close.
    bool Receive(std::chrono::milliseconds timeout);
    std::optional<std::string> TakeLine();

    int fd_ = -1;
    bool peerClosed_ = false;
    std::string buffer_;
    std::size_t taken_ = 0;  // bytes at the front of buffer_ already read as lines
};

// A loopback port that was free a moment ago. Prefer letting the server pick
// (port 0) and reading the port it reports; use this where a program cannot.
std::uint16_t FreeLoopbackPort();

}  // namespace qel::test
