#pragma once
// The relays' surroundings, played by the bench on one thread with epoll: for
// each relay under measurement (a lane) a feed source that writes numbered,
// time-stamped lines, and sinks (the upstream server and the consumers) that
// check every line they get.
//
//   lane 0:  feed --> [floor relay] --> sink 0 (upstream), sinks 1..n (consumers)
//   lane 1:  feed --> [Qel_Corvane] --> sink 0 (upstream), sinks 1..n (consumers)
//   ...
//
// A phase sends the same number of lines to every lane, so that whatever
// else the machine does falls on every relay alike: a flood in slices that
// take turns between the lanes (one lane carries traffic at a time), steady
// lines to all lanes at once, interleaved.
//
// Each bench line is 80 bytes with its CR LF:
//   $F,0000000042,0000001234567890123,Z\xFCrich ... \r\n
//    ^ phase  ^ sequence   ^ send time (CLOCK_MONOTONIC ns)
// The text holds one code-page byte (\xFC), so a decoding relay has real work
// and its sinks get 81 bytes (unless the lines are asked to be plain ASCII).
// Lines of another phase and anything else a relay sends (banners,
// "$REGISTER") are ignored by the sinks.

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

// One lane's phase.
struct PhaseResult {
    bool Complete = false;  // every sink got every line
    // Lines over the time the slowest sink took to get them, slices added up.
    double SlowestLinesPerSecond = 0;
    // Over every line at every sink, send to receipt.
    std::int64_t P50Ns = 0, P99Ns = 0, MaxNs = 0;
    std::vector<SinkCount> Sinks;
};

class RelayHarness {
public:
    // ascii leaves the code-page letter out of the lines.
    explicit RelayHarness(bool ascii);
    ~RelayHarness();
    RelayHarness(const RelayHarness&) = delete;
    RelayHarness& operator=(const RelayHarness&) = delete;

    // Takes a relay's connected feed socket and its sink sockets (upstream
    // first); returns the lane's number.
    int AddLane(int feed, std::vector<int> sinks);
    // Sends a probe line every few milliseconds until every sink of the lane
    // has had one, so that the relay is known to have taken on every output.
    // False when that does not happen within the time.
    bool Probe(int lane, std::chrono::milliseconds within);

    // Starts a phase of count lines per lane; the slices below send them.
    void BeginPhase(char phase, long count);
    // The lane's next count lines of the phase, as fast as the path takes
    // them, never more than window lines ahead of its slowest sink; returns
    // once every sink has them, or after stall without progress (false).
    bool FloodSlice(int lane, long count, long window, std::chrono::milliseconds stall);
    // The whole phase to these lanes at once, rate lines per second to each,
    // each line in its own write with the time of that write; the lanes'
    // lines take turns within each period, so that a pause of the machine
    // delays them alike. Waits up to drain for the last ones (false when
    // they do not all arrive; Result tells which lane lost them).
    bool Paced(const std::vector<int>& lanes, double rate, std::chrono::milliseconds drain);
    // What the lane's sinks saw of the phase so far.
    PhaseResult Result(int lane) const;

private:
    struct Sink;
    struct Lane;

    void WaitAndRead(int timeoutMs);
    void ReadSink(Sink& sink);
    // Writes what the lane's feed holds; false when the socket is full.
    bool FlushFeed(Lane& lane);
    void WatchFeedWritable(Lane& lane, bool on);
    void StartSlice(Lane& lane);
    void EndSlice(Lane& lane);

    bool ascii_ = false;
    int epoll_ = -1;
    int timer_ = -1;
    std::vector<Lane> lanes_;
    char phase_ = 0;
    long count_ = 0;
};

}  // namespace qel::bench
