#include "console/core/FeedSearch.h"

#include <utility>

#include "common/CorvaneProtocol.h"
#include "common/FeedScan.h"
#include "console/core/Text.h"

namespace qel::console {

namespace {

using protocol::kFeedProbePorts;
using protocol::kLocalHost;
// The service's single probes: the configured source, then this machine on
// each probe port.
constexpr int kScanProbes = 1 + static_cast<int>(std::size(kFeedProbePorts));

constexpr char kSearching[] = "Searching for feed servers ...";
constexpr char kFound[] = "Input Feed Found.";
constexpr char kNotFound[] = "No feed found.";

}  // namespace

FeedSearch::FeedSearch(ILineConnection& probe, std::function<Clock::time_point()> clock, Events events,
                       SearchTimes times)
    : probe_(probe), clock_(std::move(clock)), events_(std::move(events)), times_(times)
{
}

Clock::duration FeedSearch::ServiceScanTime(const Interfaces& interfaces) const
{
    int networks = 0;
    for (const std::string& prefix : PlanSweep(UpAddresses(interfaces)).Prefixes)
        networks += prefix.empty() ? 0 : 1;
    return kScanProbes * times_.scanProbe + networks * times_.scanSweep + times_.scanMargin;
}

void FeedSearch::StartService(const Interfaces& interfaces)
{
    if (state_ == State::Boxes || state_ == State::Probe)
        return;
    state_ = State::ServiceScan;
    deadline_ = clock_() + ServiceScanTime(interfaces);
    events_.status(kSearching);
}

void FeedSearch::ServiceAnswered()
{
    if (state_ == State::ServiceScan)
        state_ = State::Idle;
}

/*
 * The two boxes first (the interface list only when the system could be
 * asked), then the probes. A search under way is not started again.
 */
void FeedSearch::StartOffline(const Interfaces& interfaces)
{
    if (state_ == State::Boxes || state_ == State::Probe)
        return;
    std::string list;
    if (!FormatNetworkInterfaces(interfaces, list))
        events_.message(list);
    std::string addresses;
    for (const std::string& address : UpAddresses(interfaces))
        addresses += (addresses.empty() ? "" : "\r\n") + address;
    events_.message(addresses);

    port_ = 0;
    found_ = 0;
    state_ = State::Boxes;
    events_.after([this] {
        if (state_ == State::Boxes)
            Probe();
    });
}

void FeedSearch::Probe()
{
    if (port_ >= std::size(kFeedProbePorts)) {
        state_ = State::Idle;
        events_.status(found_ > 0 ? kFound : kNotFound);
        return;
    }
    state_ = State::Probe;
    deadline_ = clock_() + times_.probeWait;
    events_.status(std::string("Searching ") + kLocalHost + ":" + kFeedProbePorts[port_] + " ...");
    probe_.Connect(kLocalHost, kFeedProbePorts[port_]);
}

void FeedSearch::AfterBoxes()
{
    ++port_;
    state_ = State::Boxes;
    events_.after([this] {
        if (state_ == State::Boxes)
            Probe();
    });
}

void FeedSearch::Advance()
{
    if ((state_ != State::ServiceScan && state_ != State::Probe) || clock_() < deadline_)
        return;
    if (state_ == State::ServiceScan) {
        state_ = State::Idle;
        events_.status(kNotFound);
        return;
    }
    // The listener sends no feed: give it up. Its close moves on, or, when
    // it was closed already, the next port is tried here.
    if (probe_.GetState() != ILineConnection::State::Closed)
        probe_.Close();
    else
        AfterBoxes();
}

std::optional<Clock::time_point> FeedSearch::NextDeadline() const
{
    if (state_ != State::ServiceScan && state_ != State::Probe)
        return std::nullopt;
    return deadline_;
}

void FeedSearch::Cancel()
{
    const bool probing = state_ == State::Probe;
    state_ = State::Idle;
    if (probing)
        probe_.Close();
}

void FeedSearch::OnConnected() {}

void FeedSearch::OnClosed(const CloseReason&)
{
    if (state_ == State::Probe)
        AfterBoxes();
}

// The first feed line ends the probe; any other line is dropped and the wait
// goes on.
void FeedSearch::OnLine(const std::string& line)
{
    if (state_ != State::Probe || !IsFeedLine(line))
        return;
    ++found_;
    state_ = State::Boxes;
    probe_.Close();
    events_.message(kFound);
    AfterBoxes();
}

}  // namespace qel::console
