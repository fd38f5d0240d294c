// The feed search as a state machine: the waits are deadlines on the test's
// clock, the probe a fake connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/core/FeedSearch.h"
#include "tests/console/core/FakePlatform.h"

namespace qel::console::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

NetworkInterface Interface(std::array<std::uint8_t, 4> address, bool loopback = false)
{
    return {address, {255, 255, 255, 0}, {}, true, !loopback, loopback};
}

class FeedSearchTest : public ::testing::Test {
protected:
    FeedSearchTest()
        : search(probe, clock.Function(),
                 {[this](const std::string& text) { said.push_back("status " + text); },
                  [this](const std::string& text) { said.push_back("message " + text); },
                  [this](std::function<void()> step) { steps.push_back(std::move(step)); }})
    {
        probe.SetListener(&search);
    }

    void Wait(Clock::duration duration)
    {
        clock.now += duration;
        search.Advance();
    }

    Lines Said() { return std::exchange(said, {}); }

    // The boxes are closed: the steps that waited for them run.
    void BoxesClosed()
    {
        for (auto& step : std::exchange(steps, {}))
            step();
    }

    FakeConnection probe;
    FakeClock clock;
    FeedSearch search;
    Lines said;
    std::vector<std::function<void()>> steps;
    const Interfaces loopbackOnly = Interfaces({{Interface({127, 0, 0, 1}, true)}});
};

const std::string kLoopbackList =
    "message  IP=127.0.0.1, Mask=255.255.255.0, Broadcast=0.0.0.0, Interface UP, Broadcasts NOT supported, "
    "Loopback interface\r\n";

// Each probe ends as soon as it closes, or with a feed line, or at its
// deadline; a feed on the first port does not end the search.
TEST_F(FeedSearchTest, OfflineSearchShowsTheListsAndProbesBothPorts)
{
    search.StartOffline(loopbackOnly);
    EXPECT_EQ(Said(), Lines({kLoopbackList, "message 127.0.0.1"}));
    EXPECT_TRUE(probe.attempts.empty());
    BoxesClosed();
    EXPECT_EQ(Said(), Lines({"status Searching localhost:50003 ..."}));
    EXPECT_EQ(probe.attempts, Lines({"localhost:50003"}));

    probe.Accept();
    probe.Receive("Tivra Scoreboard");
    probe.Receive("$");
    // Lines the service's scan would not record are no feed here either.
    probe.Receive("$U,3");
    probe.Receive("x$");
    EXPECT_EQ(Said(), Lines());
    probe.Receive("$F,1,\"Heat 1\"");
    EXPECT_EQ(Said(), Lines({"message Input Feed Found."}));
    EXPECT_EQ(probe.attempts, Lines({"localhost:50003"}));
    // The next port only once the box is closed.
    Wait(20s);
    BoxesClosed();
    EXPECT_EQ(Said(), Lines({"status Searching localhost:50000 ..."}));
    EXPECT_EQ(probe.attempts, Lines({"localhost:50003", "localhost:50000"}));

    probe.Accept();
    Wait(9999ms);
    EXPECT_TRUE(search.Running());
    Wait(1ms);
    BoxesClosed();
    EXPECT_EQ(Said(), Lines({"status Input Feed Found."}));
    EXPECT_FALSE(search.Running());
    EXPECT_EQ(probe.GetState(), ILineConnection::State::Closed);
}

TEST_F(FeedSearchTest, RefusedProbesEndTheSearchAtOnce)
{
    search.StartOffline(std::nullopt);
    BoxesClosed();
    probe.Refuse();
    BoxesClosed();
    probe.Refuse();
    BoxesClosed();

    // The system could not be asked: no interface box, an empty address box.
    EXPECT_EQ(Said(), Lines({"message ", "status Searching localhost:50003 ...",
                             "status Searching localhost:50000 ...", "status No feed found."}));
    EXPECT_EQ(search.NextDeadline(), std::nullopt);
}

TEST_F(FeedSearchTest, CancelEndsTheProbeQuietly)
{
    search.StartOffline(loopbackOnly);
    BoxesClosed();
    probe.Accept();
    Said();

    search.Cancel();
    BoxesClosed();

    EXPECT_EQ(Said(), Lines());
    EXPECT_EQ(probe.attempts.size(), 1u);
    EXPECT_FALSE(search.Running());
}

struct ScanCase {
    const char* name;
    Interfaces interfaces;
    Clock::duration wait;
};

class ScanTimeTest : public FeedSearchTest, public ::testing::WithParamInterface<ScanCase> {};

// Three single probes of 5 s, 10 s for each network the service sweeps, 5 s
// for the answer to come over.
TEST_P(ScanTimeTest, WaitFollowsTheNetworksSwept)
{
    EXPECT_EQ(search.ServiceScanTime(GetParam().interfaces), GetParam().wait);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, ScanTimeTest,
    ::testing::Values(
        ScanCase{"LoopbackOnly", Interfaces({{Interface({127, 0, 0, 1}, true)}}), 30s},
        ScanCase{"OnePrivate", Interfaces({{Interface({127, 0, 0, 1}, true), Interface({192, 168, 1, 10})}}), 30s},
        ScanCase{"ThreePrivate",
                 Interfaces({{Interface({10, 0, 0, 2}), Interface({172, 16, 4, 1}), Interface({192, 168, 1, 10}),
                              Interface({192, 168, 1, 11})}}),
                 50s},
        ScanCase{"PublicOnly", Interfaces({{Interface({127, 0, 0, 1}, true), Interface({8, 8, 8, 8})}}), 20s}),
    CaseName<ScanCase>);

}  // namespace
}  // namespace qel::console::test
