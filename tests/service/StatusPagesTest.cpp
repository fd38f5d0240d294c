// The status server's renderers on given snapshots: metrics, health, page.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "service/StatusPages.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Builds one snapshot of a relay with both links up, three consumers and a minute of flow history.
// Each test starts from these known values and changes only what it looks at.
TStatusSnapshot Running()
{
    using Item = TStatusSnapshot::Item;
    TStatusSnapshot s;
    s.Version = "1.0.0.41";
    // Now is 1000 s after the input session began (1999999000) and 10000 s after the process start
    // (1999990000), so the times rendered from it can be checked exactly.
    s.Now = 2000000000;
    s.InputConnected = s.UpstreamConnected = true;
    s.InputAt = "127.0.0.1:50000";
    s.UpstreamAt = "live.qelcorvane.example:51000";
    s.Consumers = 3;
    s.LastLineAge = 0.4;
    s.LastUpstreamLineAge = 2;
    // The OutputClient text carries markup on purpose, so the page test can see that item text is
    // escaped.
    s.Items = {{"CommandSocket", "Listening - 1 connections.", Item::Green},
               {"InputClient", "Receiving from 127.0.0.1:50000", Item::Green},
               {"InputServer", "Closed.", Item::Grey},
               {"OutputClient", "Sending to <b>live</b>:51000", Item::Green},
               {"OutputServer", "Listening - 3 connections.", Item::Green}};
    TRelayCounters& c = s.Counters;
    c.LinesReceived = {1200, 30};
    c.BytesReceived = {60000, 900};
    c.LinesUpstream = 1230;
    c.LinesToConsumers = 3690;
    c.DroppedTooLong = 1;
    c.Input = {4, 1, TCounterClock::time_point{} + 1999999000s};
    c.Upstream = {2, 0, TCounterClock::time_point{} + 1999999100s};
    auto t = TCounterClock::time_point{} + 1999999000s;
    std::uint64_t lines = 0;
    // Samples the flow once a second, 61 samples in all: 12 lines a second for the first 30
    // seconds and 4 a second after that, ending at 480 lines. The average over the minute is 8
    // lines/s, so the expected "4 lines/s" in the page and FlowWords tests shows that the rate
    // comes from the latest seconds, not from the whole minute.
    for (int second = 0; second <= 60; ++second) {
        c.Flow.Sample(t + std::chrono::seconds(second), lines);
        lines += static_cast<std::uint64_t>(second < 30 ? 12 : 4);
    }
    s.Process = {12345678, 17, 1.25, 1999990000};
    return s;
}

TEST(StatusPages, MetricsNameEveryFamilyWithItsTypeAndValues)
{
    const std::string metrics = RenderMetrics(Running());
    // Each line must appear whole, newline included, so a value with more digits after it would
    // not match. Times and ages are printed with three decimals; counters and the process start
    // time are printed as integers.
    for (const char* line : {
             "# TYPE qel_corvane_lines_received_total counter",
             "qel_corvane_lines_received_total{from=\"input_client\"} 1200",
             "qel_corvane_lines_received_total{from=\"input_server\"} 30",
             "qel_corvane_lines_sent_total{to=\"upstream\"} 1230",
             "qel_corvane_lines_sent_total{to=\"consumer\"} 3690",
             "qel_corvane_lines_dropped_total{reason=\"too_long\"} 1",
             "qel_corvane_lines_dropped_total{reason=\"unfinished\"} 0",
             "qel_corvane_connection_attempts_total{link=\"input\"} 4",
             "qel_corvane_connection_failures_total{link=\"input\"} 1",
             "# TYPE qel_corvane_connected gauge",
             "qel_corvane_connected{link=\"upstream\"} 1",
             "qel_corvane_session_start_time_seconds{link=\"input\"} 1999999000.000",
             "qel_corvane_consumers 3",
             "qel_corvane_last_line_age_seconds 0.400",
             "qel_corvane_build_info{version=\"1.0.0.41\"} 1",
             "process_resident_memory_bytes 12345678",
             "process_open_fds 17",
             "# TYPE process_cpu_seconds_total counter",
             "process_cpu_seconds_total 1.25",
             "process_start_time_seconds 1999990000",
         })
        EXPECT_NE(metrics.find(std::string(line) + "\n"), std::string::npos) << line;
    // Every line is a comment or a sample: name, optional labels, one value.
    const std::regex sample(R"(^[a-z_]+(\{[a-z_]+="[^"\n]*"\})? [-0-9.eNa+]+$)");
    // Walks the text one line at a time. HELP and TYPE lines are skipped, and every other line
    // must match the sample pattern, whose value characters also allow forms such as NaN or 1e+06.
    std::size_t start = 0;
    while (start < metrics.size()) {
        const std::size_t end = metrics.find('\n', start);
        const std::string line = metrics.substr(start, end - start);
        if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) {
            EXPECT_TRUE(std::regex_match(line, sample)) << line;
        }
        start = end + 1;
    }
    EXPECT_TRUE(metrics.ends_with("\n"));
}

TEST(StatusPages, MetricsLeaveOutWhatIsNotThere)
{
    TStatusSnapshot s = Running();
    s.InputConnected = false;
    s.LastLineAge.reset();
    // Clearing Process zeroes all process figures, and the open-fd count then drops out of the
    // text instead of showing 0. Only the start time is set again, 90 s before Now.
    s.Process = {};
    s.Process.StartTime = s.Now - 90;
    const std::string metrics = RenderMetrics(s);
    // With the input down, its session start line is left out, but its connected gauge still
    // appears, as 0.
    EXPECT_EQ(metrics.find("qel_corvane_session_start_time_seconds{link=\"input\"}"), std::string::npos);
    EXPECT_NE(metrics.find("qel_corvane_connected{link=\"input\"} 0\n"), std::string::npos);
    // Silent since the start.
    EXPECT_NE(metrics.find("qel_corvane_last_line_age_seconds 90.000\n"), std::string::npos);
    EXPECT_EQ(metrics.find("process_open_fds"), std::string::npos);
}

TEST(StatusPages, HealthSaysWhatIsDown)
{
    struct Case {
        bool Input, Upstream, InputDisabled;
        int Status;
        const char* Line;
    };
    // Each case sets the two links and the disabled flag on the running snapshot. All links up
    // gives 200 and an OK line with both addresses. Any link down gives 503. A disabled feed is
    // named without its address, and two faults are joined by "; " with the feed first.
    const Case cases[] = {
        {true, true, false, 200, "OK: receiving from 127.0.0.1:50000, sending to live.qelcorvane.example:51000\n"},
        {false, true, false, 503, "DOWN: the feed 127.0.0.1:50000 is not connected\n"},
        {false, true, true, 503, "DOWN: the feed is disabled\n"},
        {true, false, false, 503, "DOWN: the upstream live.qelcorvane.example:51000 is not connected\n"},
        {false, false, false, 503,
         "DOWN: the feed 127.0.0.1:50000 is not connected; the upstream live.qelcorvane.example:51000 is not connected\n"},
    };
    for (const Case& c : cases) {
        TStatusSnapshot s = Running();
        s.InputConnected = c.Input;
        s.UpstreamConnected = c.Upstream;
        s.InputDisabled = c.InputDisabled;
        const THealth health = Health(s);
        EXPECT_EQ(health.Status, c.Status) << c.Line;
        EXPECT_EQ(health.Line, c.Line);
    }
}

TEST(StatusPages, PageShowsTheItemsTheFlowAndNothingFromElsewhere)
{
    const std::string page = RenderPage(Running());
    // The page reloads itself every 5 s and sets a device-width viewport.
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.find("width=device-width"), std::string::npos);
    // A Green item renders as class "green" with the word "working" next to its name, followed by
    // its text. A Grey item renders as class "grey".
    EXPECT_NE(page.find("<li class=\"green\"><b>InputClient <span class=\"state\">working</span></b>Receiving from "
                        "127.0.0.1:50000</li>"),
              std::string::npos);
    EXPECT_NE(page.find("<li class=\"grey\"><b>InputServer"), std::string::npos);
    // Text from settings is escaped, never markup.
    EXPECT_NE(page.find("Sending to &lt;b&gt;live&lt;/b&gt;:51000"), std::string::npos);
    // The rate comes from the flow samples, "0.4 s ago" from LastLineAge, "3 consumers" in the
    // plural from Consumers, and the version from Version.
    EXPECT_NE(page.find("4 lines/s"), std::string::npos);
    EXPECT_NE(page.find("0.4 s ago"), std::string::npos);
    EXPECT_NE(page.find("3 consumers"), std::string::npos);
    EXPECT_NE(page.find("1.0.0.41"), std::string::npos);
    EXPECT_NE(page.find("<polyline class=\"line\" points=\""), std::string::npos);
    // The page must pull in nothing: no script, no src or href attribute, no absolute URL and no
    // CSS url().
    for (const char* outside : {"<script", "src=", "href=", "http://", "https://", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

TEST(StatusPages, FlowWordsForTheServiceManager)
{
    TStatusSnapshot s = Running();
    // An age under a minute shows in tenths of a second. At 150 s it shows as "2 min", without the
    // half minute. With no age and an empty flow, the text reads "0 lines/s, no line yet".
    EXPECT_EQ(FlowWords(s), "4 lines/s, last line 0.4 s ago");
    s.LastLineAge = 150;
    EXPECT_EQ(FlowWords(s), "4 lines/s, last line 2 min ago");
    s.LastLineAge.reset();
    s.Counters.Flow = {};
    EXPECT_EQ(FlowWords(s), "0 lines/s, no line yet");
}

}  // namespace
}  // namespace qel::test
