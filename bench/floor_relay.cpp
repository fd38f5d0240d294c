// The floor the relay is measured against: the least a relay of this shape
// can do. One thread and epoll; it connects to the feed and to the upstream
// sink, accepts consumers, and hands every read of the feed, as it came and
// without looking at it, to each output in one write. Bytes an output cannot
// take at once wait for it in order; nothing is framed, decoded or logged.
//
//   qel_floor_relay FEED_PORT UPSTREAM_PORT LISTEN_PORT   (all on 127.0.0.1)
//
// SIGTERM ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each recv of the feed takes up to 64 KiB and is forwarded as one send per output.
constexpr std::size_t kReadSize = 64 * 1024;
// Fixed tags for the feed and the listener; output i gets kFirstOutput + i, which matches its
// index in outputs_.
constexpr std::uint64_t kFeed = 0;
constexpr std::uint64_t kListener = 1;
constexpr std::uint64_t kFirstOutput = 2;

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Any failure prints a perror message and exits with status 1 without retrying, so the target must
// already be listening.
int ConnectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

struct Output {
    int Fd = -1;
    std::string Pending;  // what the socket could not take yet
    // Offset into Pending of the first byte not yet sent.
    std::size_t At = 0;
};

class FloorRelay {
public:
    FloorRelay(int feedPort, int upstreamPort, int listenPort)
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        feed_ = ConnectTo(feedPort);
        Watch(feed_, EPOLLIN, kFeed, EPOLL_CTL_ADD);
        // The upstream sink becomes output 0, ahead of every consumer.
        AddOutput(ConnectTo(upstreamPort));
        // The listener is non-blocking, so accept4 returns at once when no connection is waiting.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = Loopback(listenPort);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        Watch(listener_, EPOLLIN, kListener, EPOLL_CTL_ADD);
    }

    void Run()
    {
        std::vector<char> buffer(kReadSize);
        epoll_event events[64];
        for (;;) {
            // Waits without a timeout; an interrupted wait returns -1 and handles nothing.
            const int n = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == kFeed) {
                    const ssize_t got = ::recv(feed_, buffer.data(), buffer.size(), 0);
                    // When the feed closes, Run returns and main exits 0; recv errors are ignored
                    // until the next wakeup.
                    if (got == 0) return;
                    if (got > 0) Forward(buffer.data(), static_cast<std::size_t>(got));
                } else if (tag == kListener) {
                    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    // Accepted sockets stay blocking; every send and recv on them passes
                    // MSG_DONTWAIT instead.
                    if (fd >= 0) AddOutput(fd);
                } else {
                    // tag - 2 indexes outputs_; closed outputs keep their slot, so every tag stays
                    // valid.
                    Output& out = outputs_[tag - kFirstOutput];
                    if (events[i].events & EPOLLIN) Discard(out);
                    // The Fd check is needed because Discard may just have closed the output.
                    if (out.Fd >= 0 && (events[i].events & EPOLLOUT)) Drain(out, tag);
                }
            }
        }
    }

private:
    void Watch(int fd, std::uint32_t events, std::uint64_t tag, int op)
    {
        epoll_event event{events, {.u64 = tag}};
        ::epoll_ctl(epoll_, op, fd, &event);
    }

    void AddOutput(int fd)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        outputs_.push_back(Output{fd, {}, 0});
        // The tag comes from the new output's index, so it matches the kFirstOutput + i that
        // Forward and Drain use.
        Watch(fd, EPOLLIN, kFirstOutput + outputs_.size() - 1, EPOLL_CTL_ADD);
    }

    void Close(Output& out)
    {
        ::close(out.Fd);
        // The slot stays in outputs_ with Fd -1, which makes Forward skip it.
        out.Fd = -1;
        out.Pending.clear();
    }

    // Outputs send nothing that matters; read it so the socket stays healthy.
    void Discard(Output& out)
    {
        char scrap[4096];
        // MSG_DONTWAIT is needed because accepted outputs are blocking sockets.
        const ssize_t got = ::recv(out.Fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN)) Close(out);
    }

    void Forward(const char* bytes, std::size_t size)
    {
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            Output& out = outputs_[i];
            if (out.Fd < 0) continue;
            // Once bytes are waiting, new bytes queue behind them and never go around them, which
            // keeps the order.
            if (!out.Pending.empty()) {
                out.Pending.append(bytes, size);
                continue;
            }
            const ssize_t sent = ::send(out.Fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            // EAGAIN means nothing was taken; any other error closes the output.
            if (sent < 0 && errno != EAGAIN) {
                Close(out);
                continue;
            }
            const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
            if (done < size) {
                // Keeps the untaken rest and watches EPOLLOUT so that Drain sends it when the
                // socket has room.
                out.Pending.assign(bytes + done, size - done);
                out.At = 0;
                Watch(out.Fd, EPOLLIN | EPOLLOUT, kFirstOutput + i, EPOLL_CTL_MOD);
            }
        }
    }

    void Drain(Output& out, std::uint64_t tag)
    {
        while (out.At < out.Pending.size()) {
            const ssize_t sent =
                ::send(out.Fd, out.Pending.data() + out.At, out.Pending.size() - out.At, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                // On EAGAIN the rest waits for the next EPOLLOUT; any other error closes the
                // output.
                if (errno != EAGAIN) Close(out);
                return;
            }
            out.At += static_cast<std::size_t>(sent);
        }
        out.Pending.clear();
        out.At = 0;
        // Drops EPOLLOUT once everything is sent so that level-triggered epoll does not keep
        // waking.
        Watch(out.Fd, EPOLLIN, tag, EPOLL_CTL_MOD);
    }

    int epoll_ = -1;
    int feed_ = -1;
    int listener_ = -1;
    std::vector<Output> outputs_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FEED_PORT UPSTREAM_PORT LISTEN_PORT\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for an argument that is not a number.
    FloorRelay relay(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
    relay.Run();
    return 0;
}
