// The relay's counters: line ends, link changes and the flow history.

#include <gtest/gtest.h>

#include <string>

#include "service/RelayCounters.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

TEST(RelayCounters, CountsCrLfLineEndsOnly)
{
    EXPECT_EQ(CountLineEnds(""), 0u);
    EXPECT_EQ(CountLineEnds("a\r\n"), 1u);
    EXPECT_EQ(CountLineEnds("a\r\nb\r\n\r\n"), 3u);
    // A bare LF or CR inside a line is part of the line.
    EXPECT_EQ(CountLineEnds("a\nb\rc\r\n"), 1u);
    // Long enough for the vector loop and its tail.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "LINE " + std::to_string(i) + "\r\n";
    EXPECT_EQ(CountLineEnds(many), 1000u);
}

TEST(RelayCounters, ReceivedCountsLinesAndBytesPerSourceKind)
{
    TRelayCounters counters;
    const auto now = TCounterClock::time_point{} + 1000s;
    EXPECT_EQ(counters.Received(true, "a\r\nb\r\n", now), 2u);
    EXPECT_EQ(counters.Received(false, "c\r\n", now + 1s), 1u);
    EXPECT_EQ(counters.LinesReceived[TRelayCounters::FromInputClient], 2u);
    EXPECT_EQ(counters.BytesReceived[TRelayCounters::FromInputClient], 6u);
    EXPECT_EQ(counters.LinesReceived[TRelayCounters::FromInputServer], 1u);
    EXPECT_EQ(counters.TotalLinesReceived(), 3u);
    EXPECT_EQ(counters.LastFeedLine, now + 1s);
    counters.Dropped(net::TLineDrop::TooLong);
    counters.Dropped(net::TLineDrop::Unfinished);
    counters.Dropped(net::TLineDrop::Unfinished);
    EXPECT_EQ(counters.DroppedTooLong, 1u);
    EXPECT_EQ(counters.DroppedUnfinished, 2u);
}

TEST(RelayCounters, LinkCountsAttemptsFailuresAndTheSessionStart)
{
    TLinkCounters link;
    const auto t = TCounterClock::time_point{} + 50s;
    link.Change(net::wsClosed, net::wsConnecting, t);
    link.Change(net::wsConnecting, net::wsClosed, t);  // refused
    link.Change(net::wsClosed, net::wsConnecting, t + 1s);
    link.Change(net::wsConnecting, net::wsConnected, t + 2s);
    link.Change(net::wsConnected, net::wsClosed, t + 9s);  // a session that ended is no failed start
    EXPECT_EQ(link.Attempts, 2u);
    EXPECT_EQ(link.Failures, 1u);
    EXPECT_EQ(link.SessionStart, t + 2s);
}

TEST(RelayCounters, FlowHistoryKeepsRatesPerSlotAndDropsTheOldest)
{
    TFlowHistory flow;
    auto t = TCounterClock::time_point{} + 100s;
    std::uint64_t lines = 0;
    flow.Sample(t, lines);
    EXPECT_EQ(flow.Size(), 0u);
    EXPECT_EQ(flow.LastRate(), 0.0);
    // Ticks every second at 12 lines a second: a slot every five.
    for (int second = 1; second <= 10; ++second) {
        lines += 12;
        flow.Sample(t + std::chrono::seconds(second), lines);
    }
    ASSERT_EQ(flow.Size(), 2u);
    EXPECT_DOUBLE_EQ(flow.Rate(0), 12.0);
    EXPECT_DOUBLE_EQ(flow.LastRate(), 12.0);
    // Past ten minutes the oldest go; a slot of silence reads 0.
    t += 10s;
    for (std::size_t slot = 1; slot <= TFlowHistory::Slots + 3; ++slot) {
        if (slot != TFlowHistory::Slots + 3) lines += 5 * 3;
        flow.Sample(t + TFlowHistory::Slot * static_cast<int>(slot), lines);
    }
    EXPECT_EQ(flow.Size(), TFlowHistory::Slots);
    EXPECT_DOUBLE_EQ(flow.Rate(0), 3.0);
    EXPECT_DOUBLE_EQ(flow.LastRate(), 0.0);
    // A clock set back starts a fresh slot instead of a negative time.
    flow.Sample(t, lines + 100);
    flow.Sample(t + 5s, lines + 150);
    EXPECT_DOUBLE_EQ(flow.LastRate(), 10.0);
}

}  // namespace
}  // namespace qel::test
