#pragma once
// "Find Servers". With a command connection the search is the service's: the
// console sends "$SERVERS" and waits for the found-server lines, which come
// all at once when the service's scan has ended. The wait is taken from what
// that scan covers: its three single probes and one sweep per network it
// sweeps (the networks of this machine's interfaces, as the service plans
// them). Without a connection the console looks on this machine itself: it
// shows the interfaces and the addresses and probes the two local feed ports.
//
//   Idle --StartService--> ServiceScan --found line / error line--> Idle
//                               |
//                               +--deadline: "No feed found."--> Idle
//
//   Idle --StartOffline--> Boxes --> Probe, a port at a time --> Idle
//                                     (each ends: closed, feed line, deadline;
//                                      a feed line's box is Boxes again)
//
// The probes wait for the boxes asked for before them: a front end may show
// them modally, and the next step comes only once they are closed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/USock.h"
#include "console/core/Platform.h"

namespace qel::console {

using Clock = std::chrono::steady_clock;

// The search's fixed durations; tests shorten them.
struct SearchTimes {
    // The offline search waits this long for each probe.
    Clock::duration probeWait = std::chrono::seconds(10);
    // The service's scan: each of its three single probes waits up to this,
    // then each network it sweeps takes this (two ports, 5 s each).
    Clock::duration scanProbe = std::chrono::seconds(5);
    Clock::duration scanSweep = std::chrono::seconds(10);
    // Added to the scan's own time for the report to come over.
    Clock::duration scanMargin = std::chrono::seconds(5);
};

// The machine's IPv4 interfaces; nullopt when the system could not be asked.
using Interfaces = std::optional<std::vector<NetworkInterface>>;

class FeedSearch : public ILineListener {
public:
    struct Events {
        // The search's progress and its end, for the operator.
        std::function<void(const std::string& text)> status;
        // A message box.
        std::function<void(const std::string& text)> message;
        // Runs step once the boxes asked for so far have been shown.
        std::function<void(std::function<void()> step)> after;
    };

    // probe: the feed probe's connection, whose events the owner passes on
    // to the search (it is their listener).
    FeedSearch(ILineConnection& probe, std::function<Clock::time_point()> clock, Events events,
               SearchTimes times = {});
    FeedSearch(const FeedSearch&) = delete;
    FeedSearch& operator=(const FeedSearch&) = delete;

    bool Running() const { return state_ != State::Idle; }
    // The wait for the service's scan of these interfaces.
    Clock::duration ServiceScanTime(const Interfaces& interfaces) const;

    // The service was asked to scan; it answers when its scan has ended.
    void StartService(const Interfaces& interfaces);
    // The service answered: a found-server line or its refusal. Ends the wait
    // quietly: the answer tells the rest.
    void ServiceAnswered();
    // The console's own search on this machine.
    void StartOffline(const Interfaces& interfaces);
    // Ends a deadline that has passed.
    void Advance();
    std::optional<Clock::time_point> NextDeadline() const;
    // Ends the search at once, saying nothing (the window is closing).
    void Cancel();

    enum class State { Idle, ServiceScan, Boxes, Probe };

    // The probe's events.
    void OnConnected() override;
    void OnClosed(const CloseReason& reason) override;
    void OnLine(const std::string& line) override;

private:
    // Probes port_, or ends the search after the last.
    void Probe();
    // Waits for the boxes asked for, then probes the next port.
    void AfterBoxes();

    ILineConnection& probe_;
    std::function<Clock::time_point()> clock_;
    Events events_;
    SearchTimes times_;
    State state_ = State::Idle;
    Clock::time_point deadline_;
    // The port being probed, an index into the probe ports.
    std::size_t port_ = 0;
    int found_ = 0;
};

}  // namespace qel::console
