/*
 * Implements a loopback-only TCP line client and a free-port helper for tests. Connect retries
 * until the server accepts, SendRaw writes whole buffers, and Receive appends raw chunks to
 * buffer_. TakeLine cuts CR LF lines from buffer_ at taken_. ReadLine, ReadLinesUntilQuiet and
 * WaitClosed build on these two under a deadline that Remaining turns into poll timeouts. Once
 * peerClosed_ is set, Receive reads no more, though lines already buffered can still be taken.
 */
#include "tests/support/LineClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qel::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in LoopbackAddress(const std::string& host, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::string literal = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, literal.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument("LineClient connects only to loopback, not to '" + host + "'");
    return address;
}

int Remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to zero so poll never gets a negative timeout, which would mean waiting forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

LineClient::~LineClient() { Close(); }

// The source is left with fd -1, so its destructor closes nothing.
LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peerClosed_(other.peerClosed_),
      buffer_(std::move(other.buffer_)),
      taken_(std::exchange(other.taken_, 0))
{
}

LineClient& LineClient::operator=(LineClient&& other) noexcept
{
    if (this != &other) {
        // The current socket is closed before the other's is taken.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        peerClosed_ = other.peerClosed_;
        buffer_ = std::move(other.buffer_);
        taken_ = std::exchange(other.taken_, 0);
    }
    return *this;
}

bool LineClient::Connect(std::uint16_t port, std::chrono::milliseconds within, const std::string& host)
{
    // Validated before Close, so an invalid host throws and leaves the existing connection open.
    sockaddr_in address = LoopbackAddress(host, port);
    Close();
    peerClosed_ = false;
    buffer_.clear();
    taken_ = 0;
    auto deadline = Clock::now() + within;
    for (;;) {
        // A new socket is made for each attempt; a socket whose connect failed is not reused.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // On loopback a connect is accepted or refused at once.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            int one = 1;
            // Disables Nagle's algorithm so each short line is sent at once.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        close(fd);
        // Checked after the attempt, so within = 0 still tries once; retries are 10 ms apart.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::uint16_t LineClient::LocalPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool LineClient::SendLine(std::string_view text) { return SendRaw(std::string(text) + "\r\n"); }

bool LineClient::SendRaw(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        // MSG_NOSIGNAL turns a send on a closed connection into EPIPE instead of SIGPIPE; a
        // partial send continues from the rest.
        ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> LineClient::TakeLine()
{
    // Only CR LF ends a line, so a bare LF stays inside it.
    std::size_t end = buffer_.find("\r\n", taken_);
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(taken_, end - taken_);
    taken_ = end + 2;
    // Drop what has been read once it is most of the buffer, so a long stream
    // costs linear time.
    if (taken_ > buffer_.size() / 2) {
        buffer_.erase(0, taken_);
        taken_ = 0;
    }
    return line;
}

bool LineClient::Receive(std::chrono::milliseconds timeout)
{
    if (fd_ < 0 || peerClosed_) return false;
    pollfd waitFor{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&waitFor, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // A timeout leaves peerClosed_ unchanged, so callers can tell it apart from a close.
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n;
    do {
        // One recv per call, up to 64 KiB, which may hold several lines or part of one.
        n = recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    // Both end-of-file and an error mark the peer as closed.
    if (n <= 0) {
        peerClosed_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> LineClient::ReadLine(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto line = TakeLine()) return line;
        if (!Receive(std::chrono::milliseconds(Remaining(deadline)))) {
            // Data may have come with the close or just before the deadline.
            return TakeLine();
        }
    }
}

std::vector<std::string> LineClient::ReadLinesUntilQuiet(std::chrono::milliseconds quiet,
                                                         std::chrono::milliseconds limit)
{
    std::vector<std::string> lines;
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Each wait is the shorter of quiet and the time left, 100 ms when 4900 of 5000 ms have
        // passed, so limit bounds the total.
        auto wait = std::min(quiet, std::chrono::milliseconds(Remaining(deadline)));
        auto line = ReadLine(wait);
        if (!line) break;
        lines.push_back(std::move(*line));
    }
    return lines;
}

bool LineClient::WaitClosed(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // Received bytes stay in buffer_ for Pending or ReadLine; a socket closed locally ends the
    // loop and returns false.
    while (!peerClosed_ && fd_ >= 0) {
        if (Remaining(deadline) == 0) return false;
        Receive(std::chrono::milliseconds(Remaining(deadline)));
    }
    return peerClosed_;
}

void LineClient::Close()
{
    // buffer_ and peerClosed_ are kept, so Pending still shows what was received.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::uint16_t FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Port 0 makes bind choose a free port, which getsockname then reports.
    sockaddr_in address = LoopbackAddress("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is copied before close can change it.
        std::string why = std::strerror(errno);
        close(fd);
        throw std::runtime_error("no free loopback port: " + why);
    }
    // The port is released by this close, so another process may take it before it is used.
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace qel::test
