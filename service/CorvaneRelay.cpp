// The relay path: feed sources in, upstream server and local consumers out.

#include "service/Corvane.h"

namespace qel {

using namespace std::placeholders;

void TQelCorvane::InputServerClientConnect(net::TWSocketServer&, net::TWSocketClient& client, int)
{
    client.LineMode = true;
    client.OnDataAvailable = std::bind(&TQelCorvane::InputServerDataAvailable, this, _1, _2);
    client.OnChangeState = std::bind(&TQelCorvane::LogInputActivity, this, _1, _2, _3);
    FlushInputLog();
}

// One line from a feed source, with the complete lines that came in the
// same read: decoded once, encoded as UTF-8 once, and the same bytes handed
// to every output connected at this moment, in one send per output. Nothing
// is queued for an output that is not connected. Taking the lines of a read
// together keeps the per-line cost of a busy feed near that of copying bytes.
void TQelCorvane::InputServerDataAvailable(net::TWSocket& sender, int)
{
    sender.Tag = 0;
    const std::string_view lines = sender.TakeReceivedLines();
    const std::string_view utf8 = codepage_.Utf8View(lines, relayBuffer_);

    if (OutputClient.State() == net::wsConnected) OutputClient.Send(utf8);
    const int count = OutputServer.ClientCount();
    for (int i = 0; i < count; ++i) {
        net::TWSocketClient& client = OutputServer.Client(i);
        if (client.State() == net::wsConnected) client.Send(utf8);
    }
    WriteInputLog(lines);
}

void TQelCorvane::LogInputActivity(net::TWSocketBase&, net::TSocketState, net::TSocketState)
{
    LastRefresh = options_.Now();
}

void TQelCorvane::OutputServerClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int)
{
    client.OnChangeState = std::bind(&TQelCorvane::LogOutputActivity, this, _1, _2, _3);
    // The new consumer's own address, which tells the operator who connected.
    const std::string peer = client.GetPeerAddr() + ":" + client.GetPeerPort();
    WriteActivityLog("1 " + server.Name + " (" + peer + ") [" + peer + "]  Connected at: " + TimeStamp());
}

void TQelCorvane::LogOutputActivity(net::TWSocketBase&, net::TSocketState, net::TSocketState) {}

void TQelCorvane::LogOutputConnection(net::TWSocket& sender, int)
{
    sender.OnDataAvailable = std::bind(&TQelCorvane::CommandSocketDataAvailable, this, _1, _2);
    sender.SendLine(codepage_.FromUtf8("$REGISTER " + accesscode));
}

void TQelCorvane::OutputClientError(net::TWSocketBase&)
{
    WriteActivityLog("Output Client Error");
}

void TQelCorvane::OutputClientBgException(net::TWSocketBase& sender, const std::exception& e, bool&)
{
    WriteActivityLog("EXCEPTION ERROR:" + sender.Name + " " + e.what());
}

void TQelCorvane::ServerClientRefused(net::TWSocketServer& server, const std::string& peerAddr,
                                      const std::string& peerPort)
{
    Refusals& refusals = refusals_[&server];
    const TDateTime now = options_.Now();
    if (refusals.Logged != TDateTime{} && now - refusals.Logged < std::chrono::minutes(1) &&
        now >= refusals.Logged) {
        ++refusals.Unlogged;
        return;
    }
    std::string text = server.Name + " holds " + std::to_string(server.MaxClients) + " clients: " + peerAddr + ":" +
                       peerPort + " closed";
    if (refusals.Unlogged > 0) text += " (and " + std::to_string(refusals.Unlogged) + " more since the last report)";
    refusals.Logged = now;
    refusals.Unlogged = 0;
    svc::LogEvent(text);
    WriteActivityLog("[" + TimeStamp() + "] " + text);
}

void TQelCorvane::RefreshClientChangeState(net::TWSocketBase&, net::TSocketState, net::TSocketState newState)
{
    if (newState == net::wsConnected) RefreshClient.Close();
}

}  // namespace qel
