// The feed-server scan behind "$SERVERS". It never waits inside a handler:
// each wait is a timer on the loop, so relay lines, ticks and other commands
// go on while it runs, and the server list goes to the asker at the end.
//
//   probe configured input --> probe localhost on each feed probe port
//        (each: until closed, at most ScanPasses passes)
//   --> for each local address in a private or link-local /24 (loopback
//       only when alone):
//          254 sockets to prefix.1-254 on the first feed probe port, wait
//          all passes --> the same on each further port --> close them
//   --> free the sockets, scanning = false, "scan complete", reply

#include "service/Corvane.h"

#include "common/FeedScan.h"

namespace qel {

namespace {

constexpr int kSweepHosts = 254;
// The configured input source, then this machine on each feed probe port.
constexpr int kSingleProbes = 1 + static_cast<int>(std::size(protocol::kFeedProbePorts));
// Feed lines are short; a probe never needs to hold more than this.
constexpr std::size_t kProbeLineLimit = 1024;

}  // namespace

struct TQelCorvane::Scan {
    explicit Scan(net::EventLoop& loop) : Timer(loop) { Timer.Repeat = false; }
    net::TWSocket* Asker = nullptr;
    std::weak_ptr<bool> AskerAlive;
    std::unique_ptr<net::TWSocket> Probe;
    std::vector<std::unique_ptr<net::TWSocket>> Sweep;
    std::vector<std::string> Addresses;
    TSweepPlan Plan;
    std::size_t NextAddress = 0;
    std::string Prefix;
    int SingleProbe = 0;  // which of the single probes runs (kSingleProbes)
    std::size_t SweepPort = 0;  // the feed probe port the sweep is on
    int Passes = 0;
    net::TTimer Timer;
};

void TQelCorvane::ScanForServers(net::TWSocket& asker)
{
    if (scanning) {
        // A scan is under way: the list as far as it is filled, at once.
        for (const std::string& text : ServersReport()) Reply(asker, text);
        return;
    }
    scanning = true;
    scan_ = std::make_shared<Scan>(Loop());
    scan_->Asker = &asker;
    scan_->AskerAlive = asker.AliveToken();
    try {
        scan_->Addresses = options_.LocalAddresses();
        scan_->Plan = PlanSweep(scan_->Addresses);
        for (std::size_t i = 0; i < scan_->Addresses.size(); ++i)
            Log(TLogKind::Bare, "[Local IPs [" + std::to_string(i) + "]=" + scan_->Addresses[i]);
        if (!scan_->Plan.Outside.empty()) {
            std::string outside;
            for (const std::string& address : scan_->Plan.Outside) outside += (outside.empty() ? "" : ", ") + address;
            WriteActivityEvent(std::string("not swept (outside ") + kSweptRanges + "): " + outside);
        }
        Servers.clear();
        WriteActivityEvent("scan for data feed servers.");
        auto makeProbe = [this] {
            auto probe = std::make_unique<net::TWSocket>(Loop(), "ScanSocket");
            probe->LineMode = true;
            probe->LineLimit = kProbeLineLimit;
            probe->OnDataAvailable = std::bind_front(&TQelCorvane::ScanSocketDataAvailable, this);
            return probe;
        };
        scan_->Probe = makeProbe();
        for (int n = 0; n < kSweepHosts; ++n) scan_->Sweep.push_back(makeProbe());
        ScanSingleProbe();
    } catch (const std::exception& e) {
        EndScan(e.what());
    }
}

// Runs one step of the scan; an error ends the scan cleanly.
void TQelCorvane::ScanStep(void (TQelCorvane::*step)())
{
    try {
        (this->*step)();
    } catch (const std::exception& e) {
        EndScan(e.what());
    }
}

void TQelCorvane::ScanSingleProbe()
{
    net::TWSocket& probe = *scan_->Probe;
    if (probe.State() != net::wsClosed) probe.Close();
    try {
        if (scan_->SingleProbe == 0) {
            probe.SetAddr(InputClient.Addr());
            probe.SetPort(InputClient.Port());
        } else {
            probe.SetAddr(protocol::kLocalHost);
            probe.SetPort(protocol::kFeedProbePorts[scan_->SingleProbe - 1]);
        }
        probe.Connect();
    } catch (const std::exception&) {
        // An unusable address or port finds nothing.
    }
    scan_->Passes = 0;
    ScanSingleProbeWait();
}

void TQelCorvane::ScanSingleProbeWait()
{
    net::TWSocket& probe = *scan_->Probe;
    if (probe.State() != net::wsClosed && scan_->Passes < options_.ScanPasses) {
        ++scan_->Passes;
        scan_->Timer.Interval = options_.ScanPass;
        scan_->Timer.OnTimer = [this](net::TTimer&) { ScanStep(&TQelCorvane::ScanSingleProbeWait); };
        scan_->Timer.SetEnabled(true);
        return;
    }
    if (probe.State() != net::wsClosed) probe.Close();
    if (++scan_->SingleProbe < kSingleProbes)
        ScanSingleProbe();
    else
        ScanNextNetwork();
}

void TQelCorvane::ScanNextNetwork()
{
    while (scan_->NextAddress < scan_->Addresses.size()) {
        const std::size_t index = scan_->NextAddress++;
        WriteActivityEvent("scan with NIC " + scan_->Addresses[index]);
        if (scan_->Plan.Prefixes[index].empty()) continue;
        scan_->Prefix = scan_->Plan.Prefixes[index];
        WriteActivityEvent("scan for data feed servers in " + scan_->Prefix + "1-254");
        scan_->SweepPort = 0;
        ScanSweep(protocol::kFeedProbePorts[0]);
        scan_->Timer.Interval = options_.ScanPass * options_.ScanPasses;
        scan_->Timer.OnTimer = [this](net::TTimer&) {
            ScanStep(&TQelCorvane::ScanSweepDone);
        };
        scan_->Timer.SetEnabled(true);
        return;
    }
    EndScan({});
}

// Starts all 254 attempts of one port at once; they are waited for together.
void TQelCorvane::ScanSweep(const char* port)
{
    for (int n = 1; n <= kSweepHosts; ++n) {
        net::TWSocket& socket = *scan_->Sweep[static_cast<std::size_t>(n - 1)];
        if (socket.State() != net::wsClosed) socket.Close();
        try {
            socket.SetAddr(scan_->Prefix + std::to_string(n));
            socket.SetPort(port);
            socket.Connect();
        } catch (const std::exception&) {
            // No socket for this address (descriptors exhausted, say): it
            // simply finds nothing.
        }
    }
}

void TQelCorvane::ScanSweepDone()
{
    if (++scan_->SweepPort < std::size(protocol::kFeedProbePorts)) {
        ScanSweep(protocol::kFeedProbePorts[scan_->SweepPort]);
        scan_->Timer.SetEnabled(true);
        return;
    }
    for (auto& socket : scan_->Sweep)
        if (socket->State() != net::wsClosed) socket->Close();
    ScanNextNetwork();
}

// Frees the probes, clears the flag, logs the end and answers the asker, also
// when an error ended the scan early or the asker has gone.
void TQelCorvane::EndScan(const std::string& failure)
{
    // The timer may be the one calling us: it is freed once the loop turns.
    std::shared_ptr<Scan> scan = std::move(scan_);
    Loop().Post([scan] {});
    scan->Timer.SetEnabled(false);
    scan->Probe.reset();
    scan->Sweep.clear();
    scanning = false;
    WriteActivityEvent("scan complete, " + std::to_string(Servers.size()) + " found.");
    // Said whether or not the asker is still there to hear it.
    if (!failure.empty()) Log(TLogKind::Stamped, "Feed-server scan ended early: " + failure, TLogTo::Both);
    if (scan->AskerAlive.expired() || scan->Asker->State() != net::wsConnected) return;
    if (!failure.empty()) {
        Reply(*scan->Asker, protocol::ErrorLine(protocol::kServers, ShowControlBytes(failure)));
        return;
    }
    for (const std::string& text : ServersReport()) Reply(*scan->Asker, text);
}

void TQelCorvane::ScanSocketDataAvailable(net::TWSocket& sender, int)
{
    if (!IsFeedLine(sender.ReceivedLine())) return;
    try {
        for (const TStreamInfo& server : Servers)
            if (server.Address == sender.Addr() && server.Port == sender.Port()) return;
        Servers.push_back(TStreamInfo{sender.Addr(), sender.Port(), {}, {}, {}});
        WriteActivityEvent("Server found at:" + sender.Addr() + ":" + sender.Port());
    } catch (const std::exception&) {
        WriteActivityEvent("1 - Server found at:" + sender.Addr() + ":" + sender.Port());
    }
}

}  // namespace qel
