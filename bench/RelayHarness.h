#pragma once
// The relay's surroundings, played by the bench on one thread with epoll: a
// feed source that writes numbered, time-stamped lines, and sinks (the
// upstream server and the consumers) that check every line they get.
//
//   feed --> [relay under test] --> sink 0 (upstream)
//                               --> sink 1..n (consumers)
//
// Each bench line is 80 bytes with its CR LF:
//   $F,0000000042,0000001234567890123,Z\xFCrich ... \r\n
//    ^ phase  ^ sequence   ^ send time (CLOCK_MONOTONIC ns)
// The text holds one code-page byte (\xFC), so a decoding relay has real work
// and its sinks get 81 bytes. Lines of another phase and anything else a relay
// sends (banners, "$REGISTER") are ignored by the sinks.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::bench {

inline constexpr std::size_t kLineSize = 80;

// What one sink saw of one phase.
struct SinkCount {
    long Received = 0;    // distinct lines of the phase
    long Lost = 0;        // sent but never received
    long Duplicated = 0;  // received again
    long Reordered = 0;   // received after a later one
    bool Closed = false;  // the relay ended the connection
};

struct PhaseResult {
    bool Complete = false;  // every sink got every line before the time-out
    double SlowestLinesPerSecond = 0;
    // Over every line at every sink, send to receipt.
    std::int64_t P50Ns = 0, P99Ns = 0, MaxNs = 0;
    std::vector<SinkCount> Sinks;
};

class RelayHarness {
public:
    // Takes the connected feed socket and the sink sockets (upstream first).
    RelayHarness(int feed, std::vector<int> sinks);
    ~RelayHarness();
    RelayHarness(const RelayHarness&) = delete;
    RelayHarness& operator=(const RelayHarness&) = delete;

    // Sends a probe line every few milliseconds until every sink has had one,
    // so that the relay is known to have taken on every output. False when
    // that does not happen within the time.
    bool Probe(std::chrono::milliseconds within);
    // Sends count lines as fast as the path takes them, never more than
    // window lines ahead of the slowest sink. Gives up after stall without
    // progress.
    PhaseResult Flood(long count, long window, std::chrono::milliseconds stall);
    // Sends count lines at rate lines per second, each in its own write with
    // the time of that write; waits up to drain for the last ones.
    PhaseResult Paced(long count, double rate, std::chrono::milliseconds drain);

private:
    struct Sink;
    struct Feed;

    void StartPhase(char phase, long count);
    // Reads what is ready on every sink the events name; false on timeout.
    void WaitAndRead(int timeoutMs, bool* feedWritable, bool* timerFired);
    void ReadSink(Sink& sink);
    long SlowestReceived() const;
    long TotalReceived() const;
    bool AllDone() const;
    PhaseResult Collect(std::int64_t start, bool latencies) const;
    // Writes what the feed holds; false when the socket is full.
    bool FlushFeed();
    void WatchFeedWritable(bool on);

    int epoll_ = -1;
    int feedFd_ = -1;
    int timer_ = -1;
    bool watchingFeed_ = false;
    std::vector<Sink> sinks_;
    std::string out_;  // bytes for the feed not yet written
    std::size_t outAt_ = 0;
    char phase_ = 0;
    long count_ = 0;
};

}  // namespace qel::bench
