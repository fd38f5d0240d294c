/*
 * Drives every lane from one epoll loop. Feeds are written without blocking from a per-lane output
 * string, and each sink read splits complete lines and checks the phase letter, sequence number
 * and send time of each. A per-sink bitmap of the sequence numbers seen yields received, duplicate
 * and reordered counts, and the slowest open sink limits how far a flood may run ahead. BeginPhase
 * must come before FloodSlice or Paced, because it sizes the bitmaps and resets the counters that
 * Result later reads. Epoll tags pack the lane number into the upper 32 bits and a sink index or
 * the feed marker into the lower 32.
 */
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

// Line layout: '$' at 0, phase at 1, ',' at 2, sequence digits 3..12, ',' at 13, time digits
// 14..32, ',' at 33; kHeader (34) is the shortest line that holds both numbers.
constexpr std::size_t kSeqAt = 3;
constexpr std::size_t kSeqDigits = 10;
constexpr std::size_t kTimeAt = 14;
constexpr std::size_t kTimeDigits = 19;
constexpr std::size_t kHeader = kTimeAt + kTimeDigits + 1;
// Read size per recv; a sink's buffer adds room for a held partial line.
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kLinesPerWrite = 800;  // 64,000 bytes per feed write when flooding
// Epoll tags: lane << 32 | sink index, or the lane's feed, or the timer.
constexpr std::uint64_t kFeedIndex = 0xFFFFFFFF;
// All ones: a feed tag is lane << 32 | 0xFFFFFFFF, so a feed tag collides with this only for lane
// 0xFFFFFFFF.
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};

// For example, lane 2 and sink 1 give 0x200000001; WaitAndRead splits the tag back with >> 32 and
// & 0xFFFFFFFF.
std::uint64_t Tag(std::size_t lane, std::uint64_t index) { return std::uint64_t{lane} << 32 | index; }

// A scoreboard-like line, with one byte of code page 1252 (u with
// diaeresis) unless plain ASCII is asked for.
std::string LineTemplate(bool ascii)
{
    // Index 35 holds the code-page byte, right after the 'Z' at 34 that follows the comma at 33.
    std::string line = "$F,0000000000,0000000000000000000,Z\xFCrich-Oerlikon,Car 17,Lap 42,1:23.456,Green";
    if (ascii) line[35] = 'u';
    // Pads (or cuts) the line to kLineSize - 2 so that with CR LF every line is exactly 80 bytes.
    line.resize(kLineSize - 2, ' ');
    return line + "\r\n";
}

void PutDigits(char* at, std::size_t digits, std::uint64_t value)
{
    // Writes digits from right to left with zero fill, so a value with more digits than the field
    // loses its high digits; for example, 42 into 4 digits gives "0042".
    for (std::size_t i = digits; i-- > 0; value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

std::uint64_t GetDigits(const char* at, std::size_t digits, bool& ok)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        // Unsigned wrap turns any byte below '0' into a large number, so the single d <= 9 test
        // rejects both sides; ok can only go from true to false.
        const unsigned d = static_cast<unsigned char>(at[i]) - '0';
        ok = ok && d <= 9;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

struct RelayHarness::Sink {
    int Fd = -1;
    // Room for one full read after a held tail of up to 2 * kLineSize bytes.
    std::vector<char> Buffer = std::vector<char>(kReadSize + 2 * kLineSize);
    std::size_t Held = 0;  // bytes of an unfinished line at the front
    bool SawProbe = false;
    // The current phase.
    std::vector<std::uint64_t> Seen;
    // The highest sequence number seen so far; -1 before any line of the phase.
    long MaxSeq = -1;
    SinkCount Count;
    std::int64_t LastNs = 0;    // when the last line of the phase came
    std::int64_t ActiveNs = 0;  // time its slices took to arrive here
    // Send-to-receipt times, kept only in phase 'R'.
    std::vector<std::int64_t> Latency;
};

struct RelayHarness::Lane {
    int Feed = -1;
    bool Watching = false;  // for the feed to take more
    // Turns false on EAGAIN and true again when epoll reports EPOLLOUT, or at the start of a
    // slice.
    bool Writable = true;
    std::string Out;  // bytes for the feed not yet written
    // Offset into Out of the first byte not yet written.
    std::size_t OutAt = 0;
    long Sent = 0;  // lines of the phase
    std::int64_t SliceStart = 0;
    std::vector<Sink> Sinks;

    // Closed sinks are left out so that a relay that drops an output does not stall the window;
    // with no open sink the result is Sent, meaning nothing is outstanding.
    long SlowestReceived() const
    {
        long slowest = Sent;
        for (const Sink& sink : Sinks)
            if (!sink.Count.Closed) slowest = std::min(slowest, sink.Count.Received);
        return slowest;
    }
    long TotalReceived() const
    {
        long total = 0;
        for (const Sink& sink : Sinks) total += sink.Count.Received;
        return total;
    }
    // True when every open sink has every line sent so far in the phase.
    bool AllArrived() const { return SlowestReceived() == Sent; }
};

RelayHarness::RelayHarness(bool ascii) : ascii_(ascii)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0) throw std::runtime_error("epoll/timerfd: " + std::string(std::strerror(errno)));
    epoll_event timerEvent{EPOLLIN, {.u64 = kTimerTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timerEvent);
}

RelayHarness::~RelayHarness()
{
    for (const Lane& lane : lanes_) {
        for (const Sink& sink : lane.Sinks)
            if (sink.Fd >= 0) ::close(sink.Fd);
        ::close(lane.Feed);
    }
    ::close(timer_);
    ::close(epoll_);
}

int RelayHarness::AddLane(int feed, std::vector<int> sinks)
{
    const std::size_t number = lanes_.size();
    // The epoll tags carry the lane's number rather than its address, so a later reallocation of
    // lanes_ leaves them valid.
    Lane& lane = lanes_.emplace_back();
    lane.Feed = feed;
    // Throws if fcntl fails.
    SetNonBlocking(feed);
    SetNoDelay(feed);
    epoll_event feedEvent{EPOLLIN, {.u64 = Tag(number, kFeedIndex)}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, feed, &feedEvent);
    lane.Sinks.resize(sinks.size());
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        lane.Sinks[i].Fd = sinks[i];
        SetNonBlocking(sinks[i]);
        epoll_event event{EPOLLIN, {.u64 = Tag(number, i)}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sinks[i], &event);
    }
    return static_cast<int>(number);
}

void RelayHarness::BeginPhase(char phase, long count)
{
    phase_ = phase;
    count_ = count;
    for (Lane& lane : lanes_) {
        lane.Out.clear();
        lane.OutAt = 0;
        lane.Sent = 0;
        for (Sink& sink : lane.Sinks) {
            // count / 64 + 1 words; for example, count 100 gives 2 words, which is bits 0..127.
            sink.Seen.assign(static_cast<std::size_t>(count) / 64 + 1, 0);
            sink.MaxSeq = -1;
            // A sink closed in an earlier phase starts this one as Closed, so it is not waited
            // for.
            sink.Count = SinkCount{.Closed = sink.Fd < 0};
            sink.LastNs = 0;
            sink.ActiveNs = 0;
            sink.Latency.clear();
            if (phase == 'R') sink.Latency.reserve(static_cast<std::size_t>(count));
        }
    }
}

void RelayHarness::WatchFeedWritable(Lane& lane, bool on)
{
    // Skips the epoll_ctl call when the watch is already in the wanted state.
    if (lane.Watching == on) return;
    lane.Watching = on;
    const std::uint32_t events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    // The lane's number is recovered from its position in lanes_, since lane refers into that
    // vector.
    epoll_event event{events, {.u64 = Tag(static_cast<std::size_t>(&lane - lanes_.data()), kFeedIndex)}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, lane.Feed, &event);
}

bool RelayHarness::FlushFeed(Lane& lane)
{
    while (lane.OutAt < lane.Out.size()) {
        // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of a SIGPIPE that would end
        // the bench.
        const ssize_t n = ::send(lane.Feed, lane.Out.data() + lane.OutAt, lane.Out.size() - lane.OutAt, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The unsent tail stays in Out from OutAt; EPOLLOUT in WaitAndRead later marks the
            // lane writable again.
            if (errno == EAGAIN) {
                lane.Writable = false;
                WatchFeedWritable(lane, true);
                return false;
            }
            throw std::runtime_error("feed write failed: " + std::string(std::strerror(errno)));
        }
        lane.OutAt += static_cast<std::size_t>(n);
    }
    lane.Out.clear();
    lane.OutAt = 0;
    return true;
}

void RelayHarness::WaitAndRead(int timeoutMs)
{
    epoll_event events[64];
    // A failed or interrupted wait returns -1, and the loop below then handles nothing.
    const int n = ::epoll_wait(epoll_, events, 64, timeoutMs);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kTimerTag) {
            std::uint64_t expirations = 0;
            // Reading the timerfd clears its readiness; the timer only serves to wake epoll_wait
            // at the paced interval.
            [[maybe_unused]] const ssize_t got = ::read(timer_, &expirations, sizeof expirations);
            continue;
        }
        Lane& lane = lanes_[tag >> 32];
        const std::uint64_t index = tag & 0xFFFFFFFF;
        if (index != kFeedIndex) {
            ReadSink(lane.Sinks[index]);
            continue;
        }
        if (events[i].events & EPOLLOUT) {
            // Dropping EPOLLOUT stops level-triggered epoll from reporting the feed as writable on
            // every wait.
            WatchFeedWritable(lane, false);
            lane.Writable = true;
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            // Nothing is expected from the relay's feed side; drain it.
            char scrap[4096];
            // Only an orderly close (0) throws; EAGAIN and other errors are ignored here.
            if (::recv(lane.Feed, scrap, sizeof scrap, 0) == 0)
                throw std::runtime_error("a relay closed its feed connection");
        }
    }
}

void RelayHarness::ReadSink(Sink& sink)
{
    if (sink.Fd < 0) return;
    // New bytes go after the held tail of the previous read.
    const ssize_t n = ::recv(sink.Fd, sink.Buffer.data() + sink.Held, kReadSize, 0);
    if (n <= 0) {
        // EAGAIN and EINTR are transient; end of stream or any other error closes the sink and
        // removes it from epoll.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sink.Fd, nullptr);
        ::close(sink.Fd);
        sink.Fd = -1;
        sink.Count.Closed = true;
        return;
    }
    // One receipt time stamp serves every line in this read.
    const std::int64_t now = NowNs();
    const char* begin = sink.Buffer.data();
    const char* end = begin + sink.Held + static_cast<std::size_t>(n);
    const char* line = begin;
    bool counted = false;
    while (const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)))) {
        const std::size_t size = static_cast<std::size_t>(lf - line) + 1;
        // Lines shorter than the header or not shaped like "$?," are skipped; a probe line ($P)
        // only sets SawProbe, whatever the phase.
        if (size >= kHeader && line[0] == '$' && line[2] == ',') {
            if (line[1] == 'P') {
                sink.SawProbe = true;
            } else if (line[1] == phase_) {
                bool ok = true;
                const auto seq = static_cast<long>(GetDigits(line + kSeqAt, kSeqDigits, ok));
                const auto sent = static_cast<std::int64_t>(GetDigits(line + kTimeAt, kTimeDigits, ok));
                // A sequence number at or above count_ would index past the bitmap, so such lines
                // are ignored, as are lines with a non-digit in either field.
                if (ok && seq < count_) {
                    std::uint64_t& word = sink.Seen[static_cast<std::size_t>(seq) / 64];
                    const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
                    if (word & bit) {
                        ++sink.Count.Duplicated;
                    } else {
                        word |= bit;
                        ++sink.Count.Received;
                        // For example, arrivals 5 then 3 count 3 as reordered, and MaxSeq stays 5.
                        if (seq < sink.MaxSeq) ++sink.Count.Reordered;
                        sink.MaxSeq = std::max(sink.MaxSeq, seq);
                        // Both times are CLOCK_MONOTONIC nanoseconds, since NowNs stamps both the
                        // send and the receipt.
                        if (phase_ == 'R') sink.Latency.push_back(now - sent);
                        counted = true;
                    }
                }
            }
        }
        line = lf + 1;
    }
    // LastNs moves only when a new line counted, so EndSlice measures up to the last useful line.
    if (counted) sink.LastNs = now;
    // A line longer than a read would be no bench line: keep only its tail.
    sink.Held = std::min(static_cast<std::size_t>(end - line), 2 * kLineSize);
    // memmove, because the tail and the front of the buffer can overlap.
    std::memmove(sink.Buffer.data(), end - sink.Held, sink.Held);
}

bool RelayHarness::Probe(int number, std::chrono::milliseconds within)
{
    Lane& lane = lanes_[static_cast<std::size_t>(number)];
    const std::int64_t deadline = NowNs() + within.count() * 1'000'000;
    std::string probe = LineTemplate(ascii_);
    probe[1] = 'P';
    for (long n = 0; NowNs() < deadline; ++n) {
        // Succeeds only once every sink has seen a probe, and fails at once when any sink is
        // closed.
        if (std::all_of(lane.Sinks.begin(), lane.Sinks.end(), [](const Sink& s) { return s.SawProbe; })) return true;
        if (std::any_of(lane.Sinks.begin(), lane.Sinks.end(), [](const Sink& s) { return s.Fd < 0; })) return false;
        // Each probe carries a new number n, but sinks only note that a probe came.
        PutDigits(probe.data() + kSeqAt, kSeqDigits, static_cast<std::uint64_t>(n));
        lane.Out += probe;
        // If the socket is full, the unsent bytes stay in Out and go with the next round.
        FlushFeed(lane);
        // The 20 ms wait paces the probes and reads whatever arrived.
        WaitAndRead(20);
    }
    return false;
}

void RelayHarness::StartSlice(Lane& lane)
{
    lane.SliceStart = NowNs();
    // A new slice assumes the feed can take data; the first EAGAIN corrects that.
    lane.Writable = true;
}

void RelayHarness::EndSlice(Lane& lane)
{
    for (Sink& sink : lane.Sinks)
        if (sink.LastNs > lane.SliceStart) sink.ActiveNs += sink.LastNs - lane.SliceStart;
}

bool RelayHarness::FloodSlice(int number, long count, long window, std::chrono::milliseconds stall)
{
    Lane& lane = lanes_[static_cast<std::size_t>(number)];
    std::string line = LineTemplate(ascii_);
    line[1] = phase_;
    // end is capped at count_, so the last slice of a phase may send fewer than count lines.
    const long end = std::min(count_, lane.Sent + count);
    lane.Out.reserve(kLinesPerWrite * kLineSize);
    StartSlice(lane);
    std::int64_t lastProgress = lane.SliceStart;
    long lastTotal = lane.TotalReceived();
    bool stalled = false;
    while (lane.Sent < end || !lane.AllArrived()) {
        // Fills and flushes until the socket is full or the window or slice leaves no room.
        while (lane.Writable) {
            if (lane.Out.empty()) {
                // The smallest of one write (800 lines), what remains of the slice, and the window
                // left; for example, window 5000, Sent 12000 and slowest 8000 leave 1000, so 800
                // lines go.
                const long room = std::min({static_cast<long>(kLinesPerWrite), end - lane.Sent,
                                            window - (lane.Sent - lane.SlowestReceived())});
                if (room <= 0) break;
                // One time stamp is written for the whole batch, taken when the batch is built.
                PutDigits(line.data() + kTimeAt, kTimeDigits, static_cast<std::uint64_t>(NowNs()));
                for (long i = 0; i < room; ++i, ++lane.Sent) {
                    PutDigits(line.data() + kSeqAt, kSeqDigits, static_cast<std::uint64_t>(lane.Sent));
                    lane.Out += line;
                }
            }
            FlushFeed(lane);
        }
        WaitAndRead(100);
        const std::int64_t now = NowNs();
        if (const long total = lane.TotalReceived(); total != lastTotal) {
            lastTotal = total;
            lastProgress = now;
        } else if (now - lastProgress > stall.count() * 1'000'000) {
            stalled = true;
            break;
        }
    }
    EndSlice(lane);
    return !stalled;
}

bool RelayHarness::Paced(const std::vector<int>& numbers, double rate, std::chrono::milliseconds drain)
{
    if (numbers.empty()) return true;
    std::string line = LineTemplate(ascii_);
    line[1] = phase_;
    // For example, rate 1000 gives a period of 1,000,000 ns per lane.
    const auto periodNs = static_cast<std::int64_t>(1e9 / rate);
    // Each lane keeps the rate; their lines are spread evenly over the period.
    const std::int64_t offsetNs = periodNs / static_cast<std::int64_t>(numbers.size());
    // The timer fires every offsetNs so that WaitAndRead wakes in time for the next lane's line.
    itimerspec tick{{0, static_cast<long>(offsetNs)}, {0, static_cast<long>(offsetNs)}};
    ::timerfd_settime(timer_, 0, &tick, nullptr);
    const std::int64_t start = NowNs();
    for (const int number : numbers) StartSlice(lanes_[static_cast<std::size_t>(number)]);
    // A relay that stops reading its feed must not keep the bench waiting.
    const std::int64_t deadline =
        start + static_cast<std::int64_t>(static_cast<double>(count_) / rate * 1e9) + 2 * drain.count() * 1'000'000;
    std::int64_t lastSent = start;
    bool arrived = true;
    for (;;) {
        const std::int64_t now = NowNs();
        bool done = true;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            Lane& lane = lanes_[static_cast<std::size_t>(numbers[k])];
            // done is judged before this round's sends, so it ends the loop only after every lane
            // had already sent everything and every sink had it.
            done = done && lane.Sent == count_ && lane.AllArrived();
            const std::int64_t since = now - start - static_cast<std::int64_t>(k) * offsetNs;
            if (since < 0) continue;
            const long due = std::min(count_, static_cast<long>(static_cast<double>(since) * rate / 1e9) + 1);
            // New lines are added only when Out is empty, so lines that fall due while the feed is
            // backed up go out together later with one time stamp.
            if (lane.Sent < due && lane.Out.empty()) {
                // Normally one line; more only when the bench itself was late.
                PutDigits(line.data() + kTimeAt, kTimeDigits, static_cast<std::uint64_t>(now));
                for (; lane.Sent < due; ++lane.Sent) {
                    PutDigits(line.data() + kSeqAt, kSeqDigits, static_cast<std::uint64_t>(lane.Sent));
                    lane.Out += line;
                }
                lastSent = now;
            }
            if (!lane.Out.empty()) FlushFeed(lane);
        }
        if (done) break;
        const bool allSent = std::all_of(numbers.begin(), numbers.end(), [&](int number) {
            return lanes_[static_cast<std::size_t>(number)].Sent == count_;
        });
        // Fails on the overall deadline, or when everything has been sent and drain has passed
        // since the last send without every line arriving.
        if (now > deadline || (allSent && now - lastSent > drain.count() * 1'000'000)) {
            arrived = false;
            break;
        }
        // 100 ms is only a ceiling; the timer wakes the wait every offsetNs.
        WaitAndRead(100);
    }
    // Disarms the timer so that it does not wake later waits.
    itimerspec off{};
    ::timerfd_settime(timer_, 0, &off, nullptr);
    for (const int number : numbers) EndSlice(lanes_[static_cast<std::size_t>(number)]);
    return arrived;
}

PhaseResult RelayHarness::Result(int number) const
{
    const Lane& lane = lanes_[static_cast<std::size_t>(number)];
    PhaseResult result;
    result.Complete = lane.Sent == count_;
    // 1e300 is the start of the minimum; a lane with no sinks reports 0.
    result.SlowestLinesPerSecond = lane.Sinks.empty() ? 0 : 1e300;
    std::vector<std::int64_t> all;
    for (const Sink& sink : lane.Sinks) {
        SinkCount c = sink.Count;
        // Lost is derived as Sent minus the distinct lines received, so a closed sink counts every
        // undelivered line as lost.
        c.Lost = lane.Sent - c.Received;
        result.Complete = result.Complete && c.Lost == 0;
        result.Sinks.push_back(c);
        const double seconds = static_cast<double>(sink.ActiveNs) / 1e9;
        result.SlowestLinesPerSecond = std::min(
            result.SlowestLinesPerSecond, seconds > 0 ? static_cast<double>(c.Received) / seconds : 0.0);
        all.insert(all.end(), sink.Latency.begin(), sink.Latency.end());
    }
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        const auto at = [&](double q) {
            // Nearest rank: for example, 10 latencies at q 0.50 give rank 5, which is index 4; the
            // clamp keeps the rank between 1 and the size.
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
