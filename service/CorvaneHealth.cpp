// The once-a-second health check: log roll-over, input and upstream
// reconnection and time-out, the one-shot redirect, and refresh requests.
//
// Per watched connection (the Tag is the idle counter, -1 = disabled):
//
//   disabled (-1) ----- a command sets 0 -----> closed, enabled
//   closed, enabled --- tick: connect ---------> connecting / connected
//   connecting / connected --- a line: Tag 0; each tick: Tag+1
//        \--- Tag > timeout: close, Tag 0 ---> closed, enabled

#include <chrono>

#include "service/Corvane.h"

namespace qel {

void TQelCorvane::HealthCheck()
{
    // Step 1: the input log's day.
    RollOverInputLog();

    // Step 2: the input client. A failure to start connecting (a name or
    // port that cannot be used) must not keep steps 3 and 4 from running.
    if (InputClient.State() == net::wsClosed && InputClient.Tag >= 0) {
        RunBackgroundStep(kStartInput, [this] {
            SelectFoundServer(InputClient);
            InputClient.Connect();
        });
    } else if (timeout > 0 && InputClient.Tag > timeout) {
        InputClient.Close();
        InputClient.Tag = 0;
    } else if (InputClient.Tag >= 0) {
        ++InputClient.Tag;
    }

    // Step 3: the upstream connection, only ever started while the input is up.
    if (OutputClient.Tag >= 0) {
        if (OutputClient.State() == net::wsClosed) {
            if (InputClient.State() == net::wsConnected) {
                RunBackgroundStep(kStartUpstream, [this] {
                    OutputClient.SetPort(RedirectPort);
                    OutputClient.SetAddr(RedirectIP);
                    OutputClient.Connect();
                });
                // A redirect is spent by one connection start, whatever its outcome.
                RedirectPort = ManagerPort;
                RedirectIP = ManagerIP;
            }
        } else if (timeout > 0 && OutputClient.Tag > timeout) {
            WriteActivityEvent("Connection timed out (>" + std::to_string(timeout) +
                             "s). Disconnect.");
            OutputClient.Tag = 0;
            OutputClient.Close();
            OutputClient.SetPort(ManagerPort);
            OutputClient.SetAddr(ManagerIP);
            if (InputClient.State() == net::wsConnected) OutputClient.Connect();
        } else {
            ++OutputClient.Tag;
        }
    }

    // Step 4: the refresh request, a short extra connection to the feed
    // itself. It runs whatever the RefreshRequest switch says: feed sources
    // set up with the switch stored off still get their refresh connections.
    if (InputClient.State() == net::wsConnected &&
        std::chrono::duration<double>(options_.Now() - LastRefresh).count() > refreshinterval) {
        LastRefresh = options_.Now();
        if (RefreshClient.State() != net::wsClosed) RefreshClient.Close();
        RunBackgroundStep(kStartRefresh, [this] {
            RefreshClient.SetAddr(InputClient.Addr());
            RefreshClient.SetPort(InputClient.Port());
            RefreshClient.Connect();
        });
    }

    // Then what keeps peers within bounds: silent command-port clients go,
    // silent feed sources on the input server go, and the lines about
    // connections held back this second are counted.
    CloseIdleCommandClients();
    CloseIdleInputServerClients();
    WriteConnectionLogSummaries();
    StatusTick();
    ApplicationErrorsQuiet();
}

void TQelCorvane::CloseIdleInputServerClients()
{
    if (timeout <= 0) return;
    const int limit = InputServerIdleTimeouts * timeout;
    for (int i = 0; i < InputServer.ClientCount(); ++i) {
        net::TWSocketClient& client = InputServer.Client(i);
        if (client.State() != net::wsConnected || ++client.Tag <= limit) continue;
        const std::string peer = client.GetPeerAddr() + ":" + client.GetPeerPort();
        client.Close();
        WriteConnectionLog(InputServer, Stamped(InputServer.Name + ": " + peer + " sent no line for " +
                                                std::to_string(limit) + " seconds, connection closed."));
    }
}

void TQelCorvane::SelectFoundServer(net::TWSocket& socket)
{
    for (const TStreamInfo& server : Servers)
        if (server.Address == socket.Addr() && server.Port == socket.Port()) return;
    if (!Servers.empty()) {
        socket.SetAddr(Servers.front().Address);
        socket.SetPort(Servers.front().Port);
    }
}

}  // namespace qel
