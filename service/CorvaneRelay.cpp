// The relay path: feed sources in, upstream server and local consumers out.

#include "service/Corvane.h"

namespace qel {

void TQelCorvane::InputServerClientConnect(net::TWSocketServer&, net::TWSocketClient& client, int)
{
    client.LineMode = true;
    client.OnDataReceived = std::bind_front(&TQelCorvane::ScreenWebRequest, this);
    client.OnDataAvailable = std::bind_front(&TQelCorvane::InputServerDataAvailable, this);
    client.OnLineDropped = std::bind_front(&TQelCorvane::LineDropped, this);
    client.OnByteRefused = std::bind_front(&TQelCorvane::ByteRefused, this);
    client.OnChangeState = std::bind_front(&TQelCorvane::LogInputActivity, this);
    FlushInputLog();
    NoteConnections();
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
    const std::uint64_t n = Counters.Received(&sender == &InputClient, lines, options_.Now());

    if (OutputClient.State() == net::wsConnected && OutputClient.Send(utf8) >= 0) Counters.LinesUpstream += n;
    const int count = OutputServer.ClientCount();
    for (int i = 0; i < count; ++i) {
        net::TWSocketClient& client = OutputServer.Client(i);
        if (client.State() == net::wsConnected && client.Send(utf8) >= 0) Counters.LinesToConsumers += n;
    }
    WriteInputLog(lines);
}

void TQelCorvane::LogInputActivity(net::TWSocketBase& sender, net::TSocketState oldState, net::TSocketState newState)
{
    if (&sender == &InputClient) Counters.Input.Change(oldState, newState, options_.Now());
    LastRefresh = options_.Now();
    NoteConnections();
}

void TQelCorvane::OutputServerClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int)
{
    client.OnChangeState = std::bind_front(&TQelCorvane::LogOutputActivity, this);
    // Consumers only read: what they send is thrown away unlooked at.
    client.IgnoreInput = true;
    // The new consumer's own address, which tells the operator who connected.
    const std::string peer = client.GetPeerAddr() + ":" + client.GetPeerPort();
    LogRated(server, "connections", TLogKind::TimeAtEnd, "1 " + server.Name + " (" + peer + ") [" + peer + "]  Connected at: ");
    NoteConnections();
}

void TQelCorvane::LogOutputActivity(net::TWSocketBase& sender, net::TSocketState oldState, net::TSocketState newState)
{
    if (&sender == &OutputClient) Counters.Upstream.Change(oldState, newState, options_.Now());
    NoteConnections();
}

void TQelCorvane::LogOutputConnection(net::TWSocket& sender, int)
{
    sender.OnDataAvailable = std::bind_front(&TQelCorvane::CommandSocketDataAvailable, this);
    sender.SendLine(codepage_.FromUtf8(protocol::kRegister + accesscode));
}

void TQelCorvane::OutputClientError(net::TWSocketBase& sender)
{
    LogRated(sender, "errors", TLogKind::Bare, "Output Client Error");
}

void TQelCorvane::OutputClientBgException(net::TWSocketBase& sender, const std::exception& e, bool&)
{
    LogRated(sender, "errors", TLogKind::Bare, "EXCEPTION ERROR:" + sender.Name + " " + e.what());
}

void TQelCorvane::ServerClientRefused(net::TWSocketServer& server, const std::string& peerAddr,
                                      const std::string& peerPort, net::TRefusal why)
{
    Refusals& refusals = refusals_[&server];
    const TDateTime now = options_.Now();
    if (refusals.Logged != TDateTime{} && now - refusals.Logged < std::chrono::minutes(1) &&
        now >= refusals.Logged) {
        ++refusals.Unlogged;
        return;
    }
    std::string text = server.Name + " holds " + server.RefusalText(why, peerAddr) + ": " + peerAddr + ":" +
                       peerPort + " closed";
    if (refusals.Unlogged > 0) text += " (and " + std::to_string(refusals.Unlogged) + " more since the last report)";
    refusals.Logged = now;
    refusals.Unlogged = 0;
    Log(TLogKind::Stamped, text, TLogTo::Both);
}

// The line's bytes are not written anywhere: a peer chooses them.
void TQelCorvane::LineDropped(net::TWSocket& sender, net::TLineDrop why, std::size_t bytes)
{
    const net::TWSocketBase& road = RoadOf(sender);
    if (&sender == &InputClient || &road == &InputServer) Counters.Dropped(why);
    const std::string peer = sender.GetPeerAddr() + ":" + sender.GetPeerPort();
    LogRated(road, "connections", TLogKind::Stamped,
             road.Name + ": " +
                 (why == net::TLineDrop::TooLong
                      ? "a line longer than " + std::to_string(bytes) + " bytes from " + peer + " dropped, up to its end"
                      : "an unfinished last line of " + std::to_string(bytes) + " bytes from " + peer +
                            " dropped (no line end before the close)"));
}

const net::TWSocketBase& TQelCorvane::RoadOf(const net::TWSocket& sender)
{
    const auto* client = dynamic_cast<const net::TWSocketClient*>(&sender);
    return client != nullptr ? static_cast<const net::TWSocketBase&>(client->Server()) : sender;
}

void TQelCorvane::WriteConnectionLog(const net::TWSocketBase& source, const std::string& line)
{
    LogRated(source, "connections", TLogKind::Bare, line);
}

void TQelCorvane::WriteConnectionLogSummaries()
{
    for (const std::string& line : logRate_.TakeSummaries()) Log(TLogKind::Stamped, line);
}

void TQelCorvane::RefreshClientChangeState(net::TWSocketBase&, net::TSocketState, net::TSocketState newState)
{
    if (newState == net::wsConnected) RefreshClient.Close();
}

}  // namespace qel
