#pragma once
// What the relay counts as lines pass: plain integers, touched only on the
// event-loop thread, a few additions per read. The status server and the
// service manager's status line read them; nothing in the relay does.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/WSocket.h"

namespace qel {

using TCounterClock = std::chrono::system_clock;

// How many CR LF line ends text holds: the lines of one read.
std::uint64_t CountLineEnds(std::string_view text);

// One outgoing link (the input client, the upstream connection).
struct TLinkCounters {
    std::uint64_t Attempts = 0;   // connection starts
    std::uint64_t Failures = 0;   // starts that never connected
    TCounterClock::time_point SessionStart{};  // of the session now open

    // From the link's state changes.
    void Change(net::TSocketState from, net::TSocketState to, TCounterClock::time_point now)
    {
        if (to == net::wsConnecting) ++Attempts;
        if (from == net::wsConnecting && to == net::wsClosed) ++Failures;
        if (to == net::wsConnected) SessionStart = now;
    }
};

// Lines per second over the last minutes, one slot per FlowSlot of time,
// filled from the once-a-second tick.
class TFlowHistory {
public:
    static constexpr std::chrono::seconds Slot{5};
    static constexpr std::size_t Slots = 120;  // ten minutes

    // The tick: lines is the count received so far.
    void Sample(TCounterClock::time_point now, std::uint64_t lines);
    // Slots filled so far, oldest first: lines per second in each.
    std::size_t Size() const { return size_; }
    double Rate(std::size_t index) const;
    // The rate of the last full slot; 0 before there is one.
    double LastRate() const { return size_ == 0 ? 0.0 : Rate(size_ - 1); }

private:
    std::array<double, Slots> rates_{};
    std::size_t first_ = 0;
    std::size_t size_ = 0;
    TCounterClock::time_point slotStart_{};
    std::uint64_t slotLines_ = 0;
    bool started_ = false;
};

struct TRelayCounters {
    // From the feed: [0] the input client, [1] input-server clients.
    enum Source { FromInputClient = 0, FromInputServer = 1 };
    std::array<std::uint64_t, 2> LinesReceived{};
    std::array<std::uint64_t, 2> BytesReceived{};
    std::uint64_t LinesUpstream = 0;
    std::uint64_t LinesToConsumers = 0;  // one per line per consumer
    std::uint64_t DroppedTooLong = 0;
    std::uint64_t DroppedUnfinished = 0;
    // Connections cut because their peer read slower than the feed came.
    std::uint64_t ConsumersCut = 0;
    std::uint64_t UpstreamCut = 0;
    TCounterClock::time_point LastFeedLine{};
    TCounterClock::time_point LastUpstreamLine{};
    TLinkCounters Input;
    TLinkCounters Upstream;
    TFlowHistory Flow;

    std::uint64_t TotalLinesReceived() const { return LinesReceived[0] + LinesReceived[1]; }

    // One read of complete feed lines: counted, and its time kept. Returns
    // its line count.
    std::uint64_t Received(bool fromInputClient, std::string_view lines, TCounterClock::time_point now)
    {
        const std::uint64_t count = CountLineEnds(lines);
        const int source = fromInputClient ? FromInputClient : FromInputServer;
        LinesReceived[source] += count;
        BytesReceived[source] += lines.size();
        LastFeedLine = now;
        return count;
    }
    void Dropped(net::TLineDrop why) { ++(why == net::TLineDrop::TooLong ? DroppedTooLong : DroppedUnfinished); }
};

}  // namespace qel
