#pragma once
// What the status server answers, as plain functions of one snapshot of the
// relay: the metrics in the Prometheus text format, the health answer and
// the page for a phone. No socket, no clock: tests give any snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/RelayCounters.h"

namespace qel {

// The process as the system sees it; a value the system cannot give is left out.
struct TProcessFigures {
    std::optional<double> ResidentBytes;
    std::optional<double> OpenFds;
    std::optional<double> CpuSeconds;
    std::optional<double> StartTime;  // seconds since 1970
};

struct TStatusSnapshot {
    // One of the five items, as the status report says it.
    struct Item {
        enum Light { Green, Amber, Red, Grey };
        std::string Name;
        std::string Words;
        Light Lamp = Grey;
    };

    std::string Version;
    double Now = 0;  // seconds since 1970
    std::vector<Item> Items;
    bool InputConnected = false;
    bool UpstreamConnected = false;
    bool InputDisabled = false;
    bool UpstreamDisabled = false;
    std::string InputAt;     // address:port of the feed
    std::string UpstreamAt;  // of the upstream server
    int Consumers = 0;
    int FeedSources = 0;  // input-server clients
    // Seconds since the last line; nothing when none came yet.
    std::optional<double> LastLineAge;
    std::optional<double> LastUpstreamLineAge;
    TRelayCounters Counters;
    TProcessFigures Process;
};

// The metrics, text format 0.0.4.
std::string RenderMetrics(const TStatusSnapshot& snapshot);
inline constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// The health answer: 200 with one line when the input and the upstream are
// connected, 503 with the reason otherwise.
struct THealth {
    int Status;
    std::string Line;
};
THealth Health(const TStatusSnapshot& snapshot);

// The page: every item in words and colour, the flow of the last minutes
// drawn as inline SVG, the last line's age, consumers and version. No script,
// nothing from elsewhere; it reloads itself every few seconds.
std::string RenderPage(const TStatusSnapshot& snapshot);
inline constexpr int kPageRefreshSeconds = 5;

// "12 lines/s, last line 0.4 s ago" (or "no line yet"): the flow in words.
std::string FlowWords(const TStatusSnapshot& snapshot);

}  // namespace qel
