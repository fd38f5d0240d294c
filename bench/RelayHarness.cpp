#include "bench/RelayHarness.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "bench/BenchNet.h"

namespace qel::bench {

namespace {

constexpr std::size_t kSeqAt = 3;
constexpr std::size_t kSeqDigits = 10;
constexpr std::size_t kTimeAt = 14;
constexpr std::size_t kTimeDigits = 19;
constexpr std::size_t kHeader = kTimeAt + kTimeDigits + 1;
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kLinesPerWrite = 800;  // 64,000 bytes per feed write when flooding
constexpr std::uint64_t kFeedTag = ~std::uint64_t{0};
constexpr std::uint64_t kTimerTag = kFeedTag - 1;

// A scoreboard-like line with one byte of code page 1252 (u with diaeresis).
std::string LineTemplate()
{
    std::string line = "$F,0000000000,0000000000000000000,Z\xFCrich-Oerlikon,Car 17,Lap 42,1:23.456,Green";
    line.resize(kLineSize - 2, ' ');
    return line + "\r\n";
}

void PutDigits(char* at, std::size_t digits, std::uint64_t value)
{
    for (std::size_t i = digits; i-- > 0; value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

std::uint64_t GetDigits(const char* at, std::size_t digits, bool& ok)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const unsigned d = static_cast<unsigned char>(at[i]) - '0';
        ok = ok && d <= 9;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

struct RelayHarness::Sink {
    int Fd = -1;
    std::vector<char> Buffer = std::vector<char>(kReadSize + 2 * kLineSize);
    std::size_t Held = 0;  // bytes of an unfinished line at the front
    bool SawProbe = false;
    // The current phase.
    std::vector<std::uint64_t> Seen;
    long MaxSeq = -1;
    SinkCount Count;
    std::int64_t LastNs = 0;
    bool KeepLatency = false;
    std::vector<std::int64_t> Latency;
};

RelayHarness::RelayHarness(int feed, std::vector<int> sinks) : feedFd_(feed)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0) throw std::runtime_error("epoll/timerfd: " + std::string(std::strerror(errno)));
    SetNonBlocking(feedFd_);
    SetNoDelay(feedFd_);
    epoll_event feedEvent{EPOLLIN, {.u64 = kFeedTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, feedFd_, &feedEvent);
    epoll_event timerEvent{EPOLLIN, {.u64 = kTimerTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timerEvent);
    sinks_.resize(sinks.size());
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        sinks_[i].Fd = sinks[i];
        SetNonBlocking(sinks[i]);
        epoll_event event{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sinks[i], &event);
    }
}

RelayHarness::~RelayHarness()
{
    for (const Sink& sink : sinks_)
        if (sink.Fd >= 0) ::close(sink.Fd);
    ::close(feedFd_);
    ::close(timer_);
    ::close(epoll_);
}

void RelayHarness::StartPhase(char phase, long count)
{
    phase_ = phase;
    count_ = count;
    out_.clear();
    outAt_ = 0;
    for (Sink& sink : sinks_) {
        sink.Seen.assign(static_cast<std::size_t>(count) / 64 + 1, 0);
        sink.MaxSeq = -1;
        sink.Count = SinkCount{.Closed = sink.Fd < 0};
        sink.LastNs = 0;
        sink.Latency.clear();
    }
}

void RelayHarness::WatchFeedWritable(bool on)
{
    if (watchingFeed_ == on) return;
    watchingFeed_ = on;
    const std::uint32_t events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    epoll_event event{events, {.u64 = kFeedTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, feedFd_, &event);
}

bool RelayHarness::FlushFeed()
{
    while (outAt_ < out_.size()) {
        const ssize_t n = ::send(feedFd_, out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                WatchFeedWritable(true);
                return false;
            }
            throw std::runtime_error("feed write failed: " + std::string(std::strerror(errno)));
        }
        outAt_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    outAt_ = 0;
    return true;
}

void RelayHarness::WaitAndRead(int timeoutMs, bool* feedWritable, bool* timerFired)
{
    epoll_event events[32];
    const int n = ::epoll_wait(epoll_, events, 32, timeoutMs);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kFeedTag) {
            if (events[i].events & EPOLLOUT) {
                WatchFeedWritable(false);
                if (feedWritable != nullptr) *feedWritable = true;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                // Nothing is expected from the relay's feed side; drain it.
                char scrap[4096];
                if (::recv(feedFd_, scrap, sizeof scrap, 0) == 0)
                    throw std::runtime_error("the relay closed the feed connection");
            }
        } else if (tag == kTimerTag) {
            std::uint64_t expirations = 0;
            if (::read(timer_, &expirations, sizeof expirations) > 0 && timerFired != nullptr) *timerFired = true;
        } else {
            ReadSink(sinks_[tag]);
        }
    }
}

void RelayHarness::ReadSink(Sink& sink)
{
    if (sink.Fd < 0) return;
    const ssize_t n = ::recv(sink.Fd, sink.Buffer.data() + sink.Held, kReadSize, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sink.Fd, nullptr);
        ::close(sink.Fd);
        sink.Fd = -1;
        sink.Count.Closed = true;
        return;
    }
    const std::int64_t now = NowNs();
    const char* begin = sink.Buffer.data();
    const char* end = begin + sink.Held + static_cast<std::size_t>(n);
    const char* line = begin;
    bool counted = false;
    while (const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)))) {
        const std::size_t size = static_cast<std::size_t>(lf - line) + 1;
        if (size >= kHeader && line[0] == '$' && line[2] == ',') {
            if (line[1] == 'P') {
                sink.SawProbe = true;
            } else if (line[1] == phase_) {
                bool ok = true;
                const auto seq = static_cast<long>(GetDigits(line + kSeqAt, kSeqDigits, ok));
                const auto sent = static_cast<std::int64_t>(GetDigits(line + kTimeAt, kTimeDigits, ok));
                if (ok && seq < count_) {
                    std::uint64_t& word = sink.Seen[static_cast<std::size_t>(seq) / 64];
                    const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
                    if (word & bit) {
                        ++sink.Count.Duplicated;
                    } else {
                        word |= bit;
                        ++sink.Count.Received;
                        if (seq < sink.MaxSeq) ++sink.Count.Reordered;
                        sink.MaxSeq = std::max(sink.MaxSeq, seq);
                        if (sink.KeepLatency) sink.Latency.push_back(now - sent);
                        counted = true;
                    }
                }
            }
        }
        line = lf + 1;
    }
    if (counted) sink.LastNs = now;
    // A line longer than a read would be no bench line: keep only its tail.
    sink.Held = std::min(static_cast<std::size_t>(end - line), 2 * kLineSize);
    std::memmove(sink.Buffer.data(), end - sink.Held, sink.Held);
}

long RelayHarness::SlowestReceived() const
{
    long slowest = count_;
    for (const Sink& sink : sinks_)
        if (!sink.Count.Closed) slowest = std::min(slowest, sink.Count.Received);
    return slowest;
}

long RelayHarness::TotalReceived() const
{
    long total = 0;
    for (const Sink& sink : sinks_) total += sink.Count.Received;
    return total;
}

bool RelayHarness::AllDone() const
{
    return std::all_of(sinks_.begin(), sinks_.end(),
                       [&](const Sink& s) { return s.Count.Closed || s.Count.Received == count_; });
}

bool RelayHarness::Probe(std::chrono::milliseconds within)
{
    StartPhase('P', 0);
    const std::int64_t deadline = NowNs() + within.count() * 1'000'000;
    std::string probe = LineTemplate();
    probe[1] = 'P';
    for (long n = 0; NowNs() < deadline; ++n) {
        if (std::all_of(sinks_.begin(), sinks_.end(), [](const Sink& s) { return s.SawProbe; })) return true;
        if (std::any_of(sinks_.begin(), sinks_.end(), [](const Sink& s) { return s.Fd < 0; })) return false;
        PutDigits(probe.data() + kSeqAt, kSeqDigits, static_cast<std::uint64_t>(n));
        out_ += probe;
        FlushFeed();
        WaitAndRead(20, nullptr, nullptr);
    }
    return false;
}

PhaseResult RelayHarness::Flood(long count, long window, std::chrono::milliseconds stall)
{
    StartPhase('F', count);
    std::string line = LineTemplate();
    line[1] = 'F';
    out_.reserve(kLinesPerWrite * kLineSize);
    long sent = 0;
    bool writable = true;
    const std::int64_t start = NowNs();
    std::int64_t lastProgress = start;
    long lastTotal = 0;
    while (!AllDone()) {
        while (writable) {
            if (out_.empty()) {
                const long room = std::min({static_cast<long>(kLinesPerWrite), count - sent,
                                            window - (sent - SlowestReceived())});
                if (room <= 0) break;
                PutDigits(line.data() + kTimeAt, kTimeDigits, static_cast<std::uint64_t>(NowNs()));
                for (long i = 0; i < room; ++i, ++sent) {
                    PutDigits(line.data() + kSeqAt, kSeqDigits, static_cast<std::uint64_t>(sent));
                    out_ += line;
                }
            }
            writable = FlushFeed();
        }
        WaitAndRead(100, &writable, nullptr);
        const std::int64_t now = NowNs();
        if (const long total = TotalReceived(); total != lastTotal) {
            lastTotal = total;
            lastProgress = now;
        } else if (now - lastProgress > stall.count() * 1'000'000) {
            break;
        }
    }
    return Collect(start, false);
}

PhaseResult RelayHarness::Paced(long count, double rate, std::chrono::milliseconds drain)
{
    StartPhase('R', count);
    for (Sink& sink : sinks_) {
        sink.KeepLatency = true;
        sink.Latency.reserve(static_cast<std::size_t>(count));
    }
    std::string line = LineTemplate();
    line[1] = 'R';
    const auto periodNs = static_cast<long>(1e9 / rate);
    itimerspec period{{0, periodNs}, {0, periodNs}};
    ::timerfd_settime(timer_, 0, &period, nullptr);
    const std::int64_t start = NowNs();
    long sent = 0;
    std::int64_t lastSent = start;
    while (!AllDone()) {
        const std::int64_t now = NowNs();
        const long due = std::min(count, static_cast<long>(static_cast<double>(now - start) * rate / 1e9) + 1);
        if (sent < due && out_.empty()) {
            // Normally one line; more only when the bench itself was late.
            PutDigits(line.data() + kTimeAt, kTimeDigits, static_cast<std::uint64_t>(now));
            for (; sent < due; ++sent) {
                PutDigits(line.data() + kSeqAt, kSeqDigits, static_cast<std::uint64_t>(sent));
                out_ += line;
            }
            lastSent = now;
        }
        if (!out_.empty()) FlushFeed();
        if (sent == count && now - lastSent > drain.count() * 1'000'000) break;
        WaitAndRead(100, nullptr, nullptr);
    }
    itimerspec off{};
    ::timerfd_settime(timer_, 0, &off, nullptr);
    for (Sink& sink : sinks_) sink.KeepLatency = false;
    return Collect(start, true);
}

PhaseResult RelayHarness::Collect(std::int64_t start, bool latencies) const
{
    PhaseResult result;
    result.Complete = true;
    result.SlowestLinesPerSecond = sinks_.empty() ? 0 : 1e300;
    std::vector<std::int64_t> all;
    for (const Sink& sink : sinks_) {
        SinkCount c = sink.Count;
        c.Lost = count_ - c.Received;
        result.Complete = result.Complete && c.Lost == 0;
        result.Sinks.push_back(c);
        const double seconds = static_cast<double>(sink.LastNs - start) / 1e9;
        result.SlowestLinesPerSecond = std::min(
            result.SlowestLinesPerSecond, seconds > 0 ? static_cast<double>(c.Received) / seconds : 0.0);
        if (latencies) all.insert(all.end(), sink.Latency.begin(), sink.Latency.end());
    }
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        const auto at = [&](double q) {
            const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(all.size())));
            return all[std::clamp<std::size_t>(rank, 1, all.size()) - 1];
        };
        result.P50Ns = at(0.50);
        result.P99Ns = at(0.99);
        result.MaxNs = all.back();
    }
    return result;
}

}  // namespace qel::bench
