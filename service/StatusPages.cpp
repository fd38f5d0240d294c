/*
 * Turns one TStatusSnapshot into the status server's three answers: Prometheus text metrics, a
 * health line with its HTTP status, and a self-contained HTML page. Helpers in the unnamed
 * namespace turn numbers, ages and rates into text, and escape label values and HTML.
 * TMetricsWriter collects families in order, each Family call naming the metric that the following
 * Sample calls print under. The page combines the snapshot's figures, its items coloured through
 * LampClass and LightWord against kStyle, and FlowChart's SVG of the TFlowHistory slots. Nothing
 * here reads a clock or a socket; every time comes from the snapshot.
 */
#include "service/StatusPages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qel {

namespace {

// Whole values below 1e15 print without decimals, so counters read 42, not 42.000000; anything
// else gets six significant digits: 0.25 gives 0.25 and 1234567.5 gives 1.23457e+06. NaN is caught
// first and spelled as the text format spells it.
std::string Number(double value)
{
    if (std::isnan(value)) return "NaN";
    char text[64];
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Fixed three decimals rather than Number's six significant digits, so a ten-digit epoch time
// keeps its milliseconds; 30.0 prints as 30.000.
std::string Seconds(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// system_clock counts from 1970, so this is Unix time as a fractional number of seconds.
double UnixSeconds(TCounterClock::time_point when)
{
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// One metric family: its HELP and TYPE lines, then a sample per label set.
class TMetricsWriter {
public:
    // Starts a family: writes its HELP and TYPE lines and makes name the metric of every Sample
    // until the next Family, so samples must follow their own family.
    void Family(const char* name, const char* type, const char* help)
    {
        name_ = name;
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Empty labels print the bare name, as in qel_corvane_consumers 3; otherwise the labels go
    // into braces exactly as given, so callers must quote and escape their values themselves.
    void Sample(const std::string& labels, const std::string& value)
    {
        out_ += name_;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + value + "\n";
    }
    void Sample(const std::string& labels, double value) { Sample(labels, Number(value)); }
    // Moves the text out; meant as the last call, after which out_ is left moved-from.
    std::string Take() { return std::move(out_); }

private:
    std::string name_;
    std::string out_;
};

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text)
{
    std::string out;
    // For the value a"b the output is a\"b; a line feed becomes the two characters backslash and n
    // and is not copied itself.
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Escapes the five characters that matter in HTML text and quoted attributes; every other byte
// passes through, so multi-byte UTF-8 is untouched. The reserve is only a lower bound of the
// result.
std::string Html(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Picks the unit by size: 3.4 gives 3.4 s ago, 45 gives 45 s ago, 600 gives 10 min ago, 10800
// gives 3 h ago. An empty age means no feed line has come.
std::string AgeWords(std::optional<double> age)
{
    if (!age) return "no line yet";
    char text[64];
    if (*age < 10)
        std::snprintf(text, sizeof text, "%.1f s ago", *age);
    else if (*age < 120)
        std::snprintf(text, sizeof text, "%.0f s ago", *age);
    else if (*age < 7200)
        std::snprintf(text, sizeof text, "%.0f min ago", *age / 60);
    else
        std::snprintf(text, sizeof text, "%.0f h ago", *age / 3600);
    return text;
}

std::string RateWords(double rate)
{
    char text[64];
    // One decimal only for a fraction under 10: 2.5 gives 2.5 lines/s, 3 gives 3 lines/s, 12.7
    // gives 13 lines/s.
    std::snprintf(text, sizeof text, rate < 10 && rate != std::floor(rate) ? "%.1f lines/s" : "%.0f lines/s", rate);
    return text;
}

// The flow of the last minutes as a line over a filled area; the newest at
// the right, the scale from 0 to the largest rate shown.
std::string FlowChart(const TFlowHistory& flow)
{
    // Coordinates are in the viewBox's 600 by 120 units; the stylesheet stretches them to the page
    // width.
    constexpr double width = 600, height = 120;
    const std::size_t n = flow.Size();
    // The scale starts at 1, so an idle history draws on the floor without a division by zero, and
    // the label reads at least 1 lines/s.
    double top = 1;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, flow.Rate(i));
    std::string points;
    // The step spreads a full history of Slots points over the whole width, so a shorter history
    // covers only the right end. With 120 slots the step is 600/119, about 5.04.
    const double step = width / static_cast<double>(TFlowHistory::Slots - 1);
    // A single slot is drawn as a level stretch one slot wide.
    const std::size_t drawn = n == 1 ? 2 : n;
    for (std::size_t i = 0; i < drawn; ++i) {
        // The newest point sits at x = 600 and each older one a step further left: three slots
        // fall at about 589.9, 595.0 and 600.0. A rate equal to top lands at y = 4, inside the
        // frame; a rate of 0 lands on the bottom edge, y = 120. With one slot both points read
        // index 0; with none the loop never runs, so n - 1 is never taken.
        const double x = width - step * static_cast<double>(drawn - 1 - i);
        const double y = height - flow.Rate(std::min(i, n - 1)) / top * (height - 4);
        char point[64];
        std::snprintf(point, sizeof point, "%.1f,%.1f ", x, y);
        points += point;
    }
    std::string svg = "<svg viewBox=\"0 0 600 120\" preserveAspectRatio=\"none\" role=\"img\" "
                      "aria-label=\"lines per second over the last ten minutes\">"
                      "<rect width=\"600\" height=\"120\" class=\"plot\"/>";
    // With no slot there is only the empty plot. Otherwise the polygon runs from the bottom under
    // the oldest point, along the points and down to the bottom right corner, filling the area
    // under the line; the polyline then draws the line over it.
    if (n >= 1) {
        const double firstX = width - step * static_cast<double>(drawn - 1);
        char edge[96];
        std::snprintf(edge, sizeof edge, "%.1f,%.1f ", firstX, height);
        svg += "<polygon class=\"area\" points=\"" + std::string(edge) + points + "600.0,120.0\"/>";
        svg += "<polyline class=\"line\" points=\"" + points + "\"/>";
    }
    svg += "</svg>";
    svg += "<div class=\"scale\"><span>10 min ago</span><span>top " + Html(RateWords(top)) + "</span><span>now</span></div>";
    return svg;
}

// Class names match the li.green, li.amber and li.red rules in kStyle; Grey and any other value
// get the plain grey border.
const char* LampClass(TStatusSnapshot::Item::Light lamp)
{
    switch (lamp) {
    case TStatusSnapshot::Item::Green: return "green";
    case TStatusSnapshot::Item::Amber: return "amber";
    case TStatusSnapshot::Item::Red: return "red";
    default: return "grey";
    }
}

const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:0;padding:12px;background:#f4f5f7;color:#1b1f24}"
    "main{max-width:760px;margin:0 auto}"
    "h1{font-size:1.3em;margin:4px 0 12px}"
    ".flow{display:flex;flex-wrap:wrap;gap:8px;margin-bottom:12px}"
    ".fig{flex:1 1 150px;background:#fff;border-radius:8px;padding:10px 12px;box-shadow:0 1px 2px #0002}"
    ".fig b{display:block;font-size:1.6em}"
    ".fig span{color:#57606a;font-size:.9em}"
    "ul{list-style:none;padding:0;margin:0 0 12px}"
    "li{background:#fff;border-radius:8px;padding:10px 12px;margin-bottom:6px;box-shadow:0 1px 2px #0002;"
    "border-left:10px solid #8c959f;overflow-wrap:anywhere}"
    "li b{display:block}"
    "li.green{border-color:#1a7f37}li.amber{border-color:#bf8700}li.red{border-color:#cf222e}"
    ".state{font-weight:600}.green .state{color:#1a7f37}.amber .state{color:#9a6700}.red .state{color:#cf222e}"
    ".grey .state{color:#57606a}"
    "section{background:#fff;border-radius:8px;padding:10px 12px;box-shadow:0 1px 2px #0002;margin-bottom:12px}"
    "h2{font-size:1em;margin:0 0 6px}"
    "svg{width:100%;height:120px;display:block}"
    ".plot{fill:#f6f8fa}.area{fill:#54aeff55}.line{fill:none;stroke:#0969da;stroke-width:2;"
    "vector-effect:non-scaling-stroke}"
    ".scale{display:flex;justify-content:space-between;color:#57606a;font-size:.8em}"
    "footer{color:#57606a;font-size:.85em}";

// The word beside each item, paired with LampClass: the same four cases and the same grey
// fallback.
const char* LightWord(TStatusSnapshot::Item::Light lamp)
{
    switch (lamp) {
    case TStatusSnapshot::Item::Green: return "working";
    case TStatusSnapshot::Item::Amber: return "waiting";
    case TStatusSnapshot::Item::Red: return "down";
    default: return "off";
    }
}

}  // namespace

std::string FlowWords(const TStatusSnapshot& snapshot)
{
    return RateWords(snapshot.Counters.Flow.LastRate()) +
           (snapshot.LastLineAge ? ", last line " + AgeWords(snapshot.LastLineAge) : std::string(", no line yet"));
}

THealth Health(const TStatusSnapshot& snapshot)
{
    // Healthy only when both links are connected; the 200 line names both addresses.
    if (snapshot.InputConnected && snapshot.UpstreamConnected)
        return {200, "OK: receiving from " + snapshot.InputAt + ", sending to " + snapshot.UpstreamAt + "\n"};
    // Each link that is down adds its reason, disabled taking precedence over not connected,
    // joined by a semicolon: with the feed disabled and the upstream down, the line reads DOWN:
    // the feed is disabled; the upstream, its address, is not connected.
    std::string why;
    if (!snapshot.InputConnected)
        why = snapshot.InputDisabled ? "the feed is disabled" : "the feed " + snapshot.InputAt + " is not connected";
    if (!snapshot.UpstreamConnected) {
        if (!why.empty()) why += "; ";
        why += snapshot.UpstreamDisabled ? "the upstream is disabled"
                                         : "the upstream " + snapshot.UpstreamAt + " is not connected";
    }
    return {503, "DOWN: " + why + "\n"};
}

std::string RenderMetrics(const TStatusSnapshot& s)
{
    // The relay's families come in a fixed order, then the standard process families. Counters go
    // through the double overload of Sample and so through Number.
    const TRelayCounters& c = s.Counters;
    TMetricsWriter m;
    m.Family("qel_corvane_lines_received_total", "counter", "Lines received from the feed, by source kind.");
    m.Sample("from=\"input_client\"", static_cast<double>(c.LinesReceived[TRelayCounters::FromInputClient]));
    m.Sample("from=\"input_server\"", static_cast<double>(c.LinesReceived[TRelayCounters::FromInputServer]));
    m.Family("qel_corvane_bytes_received_total", "counter", "Bytes of complete lines received from the feed, by source kind.");
    m.Sample("from=\"input_client\"", static_cast<double>(c.BytesReceived[TRelayCounters::FromInputClient]));
    m.Sample("from=\"input_server\"", static_cast<double>(c.BytesReceived[TRelayCounters::FromInputServer]));
    m.Family("qel_corvane_lines_sent_total", "counter", "Lines sent on: to the upstream server, and to consumers (one per consumer).");
    m.Sample("to=\"upstream\"", static_cast<double>(c.LinesUpstream));
    m.Sample("to=\"consumer\"", static_cast<double>(c.LinesToConsumers));
    m.Family("qel_corvane_lines_dropped_total", "counter", "Lines never relayed, by reason.");
    m.Sample("reason=\"too_long\"", static_cast<double>(c.DroppedTooLong));
    m.Sample("reason=\"unfinished\"", static_cast<double>(c.DroppedUnfinished));
    m.Family("qel_corvane_cut_for_falling_behind_total", "counter",
             "Connections closed because their peer read slower than the feed came.");
    m.Sample("link=\"consumer\"", static_cast<double>(c.ConsumersCut));
    m.Sample("link=\"upstream\"", static_cast<double>(c.UpstreamCut));
    m.Family("qel_corvane_connection_attempts_total", "counter", "Connection starts, per outgoing link.");
    m.Sample("link=\"input\"", static_cast<double>(c.Input.Attempts));
    m.Sample("link=\"upstream\"", static_cast<double>(c.Upstream.Attempts));
    m.Family("qel_corvane_connection_failures_total", "counter", "Connection starts that never connected, per outgoing link.");
    m.Sample("link=\"input\"", static_cast<double>(c.Input.Failures));
    m.Sample("link=\"upstream\"", static_cast<double>(c.Upstream.Failures));
    m.Family("qel_corvane_connected", "gauge", "1 while the link is connected.");
    m.Sample("link=\"input\"", s.InputConnected ? 1.0 : 0.0);
    m.Sample("link=\"upstream\"", s.UpstreamConnected ? 1.0 : 0.0);
    m.Family("qel_corvane_session_start_time_seconds", "gauge", "When the link's open session began, seconds since 1970.");
    // Samples exist only for connected links, so this family may have HELP and TYPE lines and no
    // sample; Seconds keeps the start time's milliseconds.
    if (s.InputConnected) m.Sample("link=\"input\"", Seconds(UnixSeconds(c.Input.SessionStart)));
    if (s.UpstreamConnected) m.Sample("link=\"upstream\"", Seconds(UnixSeconds(c.Upstream.SessionStart)));
    m.Family("qel_corvane_consumers", "gauge", "Consumers connected to the output server.");
    m.Sample("", s.Consumers);
    m.Family("qel_corvane_feed_sources", "gauge", "Feed sources connected to the input server.");
    m.Sample("", s.FeedSources);
    // Before the first line the age counts from the start: a feed that never
    // came is as silent as one that stopped.
    m.Family("qel_corvane_last_line_age_seconds", "gauge", "Seconds since the last feed line (since the start before the first).");
    // With StartTime 1000, Now 1030 and no line yet, the age is 30.000; without a start time it is
    // 0.
    m.Sample("", Seconds(s.LastLineAge.value_or(s.Process.StartTime ? s.Now - *s.Process.StartTime : 0)));
    m.Family("qel_corvane_last_upstream_line_age_seconds", "gauge",
             "Seconds since the upstream server last sent a line (since the start before the first).");
    m.Sample("", Seconds(s.LastUpstreamLineAge.value_or(s.Process.StartTime ? s.Now - *s.Process.StartTime : 0)));
    m.Family("qel_corvane_lines_per_second", "gauge", "Feed lines per second over the last few seconds.");
    m.Sample("", c.Flow.LastRate());
    m.Family("qel_corvane_build_info", "gauge", "The relay's version.");
    m.Sample("version=\"" + LabelValue(s.Version) + "\"", 1.0);

    const TProcessFigures& p = s.Process;
    // Unlike the session-start family, a missing process figure drops the whole family, HELP and
    // TYPE included.
    auto process = [&m](const char* name, const char* type, const char* help, const std::optional<double>& value) {
        if (!value) return;
        m.Family(name, type, help);
        m.Sample("", *value);
    };
    process("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.ResidentBytes);
    process("process_open_fds", "gauge", "Number of open file descriptors.", p.OpenFds);
    process("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.CpuSeconds);
    process("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", p.StartTime);
    return m.Take();
}

std::string RenderPage(const TStatusSnapshot& s)
{
    // The refresh meta tag reloads the page every kPageRefreshSeconds, the same number the footer
    // states.
    std::string page =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kPageRefreshSeconds) + "\">"
        "<title>Qel Corvane</title><style>" + std::string(kStyle) + "</style></head><body><main>"
        "<h1>Qel Corvane</h1><div class=\"flow\">";
    // Each figure is a big value over a small label, both escaped.
    auto figure = [&page](const std::string& value, const std::string& label) {
        page += "<div class=\"fig\"><b>" + Html(value) + "</b><span>" + Html(label) + "</span></div>";
    };
    figure(RateWords(s.Counters.Flow.LastRate()), "now");
    figure(AgeWords(s.LastLineAge), "last feed line");
    // 1 gives 1 consumer; anything else, 0 included, gives consumers.
    figure(std::to_string(s.Consumers) + (s.Consumers == 1 ? " consumer" : " consumers"), "on the output server");
    page += "</div><ul>";
    // Item names and words come from the snapshot and are escaped; the class and the state word
    // are fixed strings from LampClass and LightWord.
    for (const TStatusSnapshot::Item& item : s.Items)
        page += std::string("<li class=\"") + LampClass(item.Lamp) + "\"><b>" + Html(item.Name) +
                " <span class=\"state\">" + LightWord(item.Lamp) + "</span></b>" + Html(item.Words) + "</li>";
    page += "</ul><section><h2>Lines per second, last 10 minutes</h2>" + FlowChart(s.Counters.Flow) + "</section>";
    // Lines received add up both feed sources, and dropped adds up both drop reasons.
    page += "<section><h2>This session</h2>" + Html(std::to_string(s.Counters.TotalLinesReceived())) +
            " lines received, " + Html(std::to_string(s.Counters.LinesUpstream)) + " sent upstream, " +
            Html(std::to_string(s.Counters.LinesToConsumers)) + " deliveries to consumers, " +
            Html(std::to_string(s.Counters.DroppedTooLong + s.Counters.DroppedUnfinished)) + " dropped.</section>";
    page += "<footer>Qel Corvane " + Html(s.Version) + ". This page reloads every " +
            std::to_string(kPageRefreshSeconds) + " s.</footer></main></body></html>\n";
    return page;
}

}  // namespace qel
