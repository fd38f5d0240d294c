// The beat of a repeating timer, with the time given rather than waited for.
#include <gtest/gtest.h>

#include "platform/net/EventLoop.h"

namespace qel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BeatCase {
    const char* What;
    Clock::duration FiredAt;  // when the tick for the expiry ran, from that expiry
    Clock::duration Interval;
    Clock::duration Next;  // the next expiry, from the last one
};

TEST(EventLoop, ARepeatingTimerKeepsItsBeatAndDropsTheBeatsAStallMissed)
{
    const BeatCase cases[] = {
        {"on time", 0ms, 1000ms, 1000ms},
        // The time a tick takes does not push the beat back.
        {"late by the tick's own work", 40ms, 1000ms, 1000ms},
        {"late by almost a beat", 999ms, 1000ms, 1000ms},
        {"late by exactly a beat: that beat is due now", 1000ms, 1000ms, 1000ms},
        // A stall: the missed beats are not run in a burst; the next one
        // still ahead on the same beat follows.
        {"stalled past one beat", 1500ms, 1000ms, 2000ms},
        {"stalled for a minute", 60'250ms, 1000ms, 61'000ms},
        {"stalled to the edge of a beat", 3000ms + 1ns, 1000ms, 4000ms},
        {"short interval", 75ms, 20ms, 80ms},
    };
    const Clock::time_point expiry = Clock::time_point{} + 24h;
    for (const BeatCase& c : cases)
        EXPECT_EQ(NextBeat(expiry, c.Interval, expiry + c.FiredAt) - expiry, c.Next) << c.What;
}

TEST(EventLoop, ATimerWithoutAnIntervalFiresAgainAtOnceRatherThanInThePast)
{
    const Clock::time_point now = Clock::time_point{} + 1h;
    EXPECT_EQ(NextBeat(now - 5s, 0ms, now), now);
}

}  // namespace
}  // namespace qel::net
