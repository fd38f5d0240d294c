// The status server: an opt-in, read-only HTTP view of the relay for a
// monitoring system, an uptime checker and the operator's phone. It takes
// one request per connection, answers it and closes. Every request is
// screened first: text bytes only, a Host that names this machine (so a
// page whose name some DNS points here cannot read it), GET or HEAD.

#include <algorithm>
#include <cerrno>

#include "platform/service_host/ServiceNotify.h"

#include "platform/system/System.h"
#include "service/Corvane.h"

namespace qel {

namespace {

double UnixSeconds(TDateTime when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

std::optional<double> AgeOf(TDateTime last, TDateTime now)
{
    if (last == TDateTime{}) return std::nullopt;
    return std::max(0.0, std::chrono::duration<double>(now - last).count());
}

constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kPageType[] = "text/html; charset=utf-8";

}  // namespace

// Wires the status listener's limits and callbacks before it is opened. It also counts ENOBUFS
// disconnects on the output side as peers that were cut for being slow.
void TQelCorvane::InitStatus()
{
    StatusServer.SetAddr("127.0.0.1");
    StatusServer.SetPort("-1");
    StatusServer.MaxClients = StatusClients;
    StatusServer.MaxClientsPerPeer = StatusClientsPerPeer;
    StatusServer.LoopbackReserve = StatusClientsPerPeer;
    StatusServer.ClientLineLimit = http::TRequest::MaxLine;
    StatusServer.ClientSendBufferLimit = 1024 * 1024;
    StatusServer.OnClientConnect = std::bind_front(&TQelCorvane::StatusServerClientConnect, this);
    // Drops the per-client record so that later callbacks for this socket find nothing and return.
    StatusServer.OnClientDisconnect = [this](net::TWSocketServer&, net::TWSocketClient& client, int) {
        statusClients_.erase(&client);
    };
    StatusServer.OnClientRefused = std::bind_front(&TQelCorvane::ServerClientRefused, this);
    // Peers cut for reading slower than the feed comes.
    OutputServer.OnClientDisconnect = [this](net::TWSocketServer&, net::TWSocketClient&, int error) {
        if (error == ENOBUFS) ++Counters.ConsumersCut;
    };
    OutputClient.OnSessionClosed = [this](net::TWSocket&, int error) {
        if (error == ENOBUFS) ++Counters.UpstreamCut;
    };
    hostName_ = sys::HostName();
}

void TQelCorvane::StatusServerClientConnect(net::TWSocketServer&, net::TWSocketClient& client, int)
{
    client.LineMode = true;
    client.OnDataReceived = std::bind_front(&TQelCorvane::StatusServerDataReceived, this);
    client.OnDataAvailable = std::bind_front(&TQelCorvane::StatusServerDataAvailable, this);
    client.OnLineDropped = std::bind_front(&TQelCorvane::StatusLineDropped, this);
    // Accepted starts the clock that StatusTick checks against StatusIdleTimeout.
    statusClients_[&client].Accepted = options_.Now();
}

// Before any line of a read is used: a byte that no request holds (a TLS
// hello, binary) closes the client without an answer.
void TQelCorvane::StatusServerDataReceived(net::TWSocket& sender, std::string_view pending)
{
    const auto found = statusClients_.find(&sender);
    // Once a client has been answered, bytes still arriving (for example a body) are not screened;
    // they are left for StatusTick to end.
    if (found == statusClients_.end() || found->second.Answered || http::TextOnly(pending)) return;
    const std::string peer = sender.GetPeerAddr() + ":" + sender.GetPeerPort();
    sender.Close();
    WriteConnectionLog(StatusServer,
                       Stamped("Status Server: bytes that are no HTTP request from " + peer + ", connection closed."));
}

void TQelCorvane::StatusServerDataAvailable(net::TWSocket& sender, int)
{
    const auto found = statusClients_.find(&sender);
    if (found == statusClients_.end() || found->second.Answered) return;
    StatusClient& client = found->second;
    // Each complete line goes to the parser. Reading waits for more lines, and Refused answers
    // with the status that Refuse stored.
    switch (client.Request.Add(sender.ReceivedLine())) {
    case http::TRequest::TState::Reading: return;
    case http::TRequest::TState::Complete: StatusAnswer(sender, client); return;
    case http::TRequest::TState::Refused:
        StatusRespond(sender, client, client.Request.Fault(), kTextType,
                      std::string(http::Reason(client.Request.Fault())) + "\n", "a malformed request");
        return;
    }
}

void TQelCorvane::StatusLineDropped(net::TWSocket& sender, net::TLineDrop why, std::size_t)
{
    const auto found = statusClients_.find(&sender);
    // Only an over-long line gets a 431 here. Other drops are left to the idle timeout in
    // StatusTick.
    if (found == statusClients_.end() || found->second.Answered || why != net::TLineDrop::TooLong) return;
    StatusRespond(sender, found->second, 431, kTextType, "Request Header Fields Too Large\n", "an over-long line");
}

void TQelCorvane::StatusAnswer(net::TWSocket& sender, StatusClient& client)
{
    const http::TRequest& request = client.Request;
    const bool head = request.Method() == "HEAD";
    // The Host is checked before the method, so a request for another host gets 421 whatever its
    // method.
    if (!http::HostAllowed(request.Host(), hostName_)) {
        StatusRespond(sender, client, 421, kTextType, "This server answers only to its own address.\n",
                      "a request for another host");
        return;
    }
    if (request.Method() != "GET" && !head) {
        StatusRespond(sender, client, 405, kTextType, "Only GET and HEAD.\n", "a " + request.Method() + " request");
        return;
    }
    // A flood of requests costs the relay no more than this many renderings a second.
    const TDateTime now = options_.Now();
    // The per-second window also restarts if the clock has moved backwards.
    if (now - statusSecond_ >= std::chrono::seconds(1) || now < statusSecond_) {
        statusSecond_ = now;
        statusAnswers_ = 0;
    }
    // Refused requests are not counted, only requests that would be rendered. If the limit were
    // 10, the 11th request in the same second would get 503.
    if (++statusAnswers_ > StatusAnswersPerSecond) {
        StatusRespond(sender, client, 503, kTextType, "Busy.\n", {});
        return;
    }
    const std::string& path = request.Path();
    if (path == "/metrics") {
        // For HEAD, the metrics are not rendered at all.
        StatusRespond(sender, client, 200, kMetricsType, head ? "" : RenderMetrics(StatusSnapshot()), {});
    } else if (path == "/health") {
        // The health verdict supplies both the HTTP status and the one-line body.
        const THealth health = Health(StatusSnapshot());
        StatusRespond(sender, client, health.Status, kTextType, health.Line, {});
    } else if (path == "/") {
        StatusRespond(sender, client, 200, kPageType, RenderPage(StatusSnapshot()), {});
    } else {
        StatusRespond(sender, client, 404, kTextType, "Not Found\n", {});
    }
}

// Sends the one answer. The connection closes as soon as the answer has left
// and no body is still coming; otherwise the next tick closes it, so that an
// unread body cannot reset the answer away.
void TQelCorvane::StatusRespond(net::TWSocket& sender, StatusClient& client, int status, std::string_view type,
                                std::string_view body, const std::string& refusal)
{
    // Set first, so every later data, line or drop callback for this client returns at once.
    client.Answered = true;
    const bool head = client.Request.Method() == "HEAD";
    sender.Send(http::Response(status, type, body, head));
    if (!refusal.empty())
        WriteConnectionLog(StatusServer, Stamped("Status Server: " + refusal + " from " + sender.GetPeerAddr() + ":" +
                                                 sender.GetPeerPort() + " answered " + std::to_string(status) + "."));
    // The connection is closed now only if the answer has been fully sent, no body was announced
    // and the request is complete. A refused request may still have lines unread, so StatusTick
    // closes it instead.
    if (sender.BufferedBytes() == 0 && !client.Request.HasBody() && client.Request.State() == http::TRequest::TState::Complete)
        sender.CloseDelayed();
}

TStatusSnapshot TQelCorvane::StatusSnapshot() const
{
    using Item = TStatusSnapshot::Item;
    TStatusSnapshot s;
    const TDateTime now = options_.Now();
    s.Version = QEL_CORVANE_VERSION;
    s.Now = UnixSeconds(now);
    auto at = [](const net::TWSocketBase& socket) { return socket.Addr() + ":" + socket.Port(); };
    auto connected = [](const net::TWSocketServer& server) {
        int count = 0;
        // Counts only clients that are connected, not those still connecting or closing.
        for (int i = 0; i < server.ClientCount(); ++i) count += server.Client(i).State() == net::wsConnected ? 1 : 0;
        return count;
    };
    s.InputConnected = InputClient.State() == net::wsConnected;
    s.UpstreamConnected = OutputClient.State() == net::wsConnected;
    // A negative Tag marks a link that is switched off; the same test turns its lamp grey.
    s.InputDisabled = InputClient.Tag < 0;
    s.UpstreamDisabled = OutputClient.Tag < 0;
    s.InputAt = at(InputClient);
    s.UpstreamAt = at(OutputClient);
    s.Consumers = connected(OutputServer);
    s.FeedSources = connected(InputServer);
    s.LastLineAge = AgeOf(Counters.LastFeedLine, now);
    s.LastUpstreamLineAge = AgeOf(Counters.LastUpstreamLine, now);
    s.Counters = Counters;

    // The five items in the status report's words, each with its lamp.
    auto clientLamp = [](const net::TWSocket& socket) {
        if (socket.State() == net::wsConnected) return Item::Green;
        if (socket.State() == net::wsClosed) return socket.Tag < 0 ? Item::Grey : Item::Red;
        return Item::Amber;
    };
    auto serverLamp = [](const net::TWSocketServer& server) {
        return server.State() == net::wsListening ? Item::Green : Item::Grey;
    };
    // The command socket has no grey state: it is either listening or red.
    const std::pair<const net::TWSocketBase*, Item::Light> lamps[] = {
        {&CommandSocket, CommandSocket.State() == net::wsListening ? Item::Green : Item::Red},
        {&InputClient, clientLamp(InputClient)},
        {&InputServer, serverLamp(InputServer)},
        {&OutputClient, clientLamp(OutputClient)},
        {&OutputServer, serverLamp(OutputServer)},
    };
    for (const std::string& line : StatusReport()) {
        const std::size_t blank = line.find(' ');
        // Only lines shaped "[Name words]" become items; all other lines are skipped.
        if (!line.starts_with('[') || blank == std::string::npos) continue;
        Item item;
        item.Name = line.substr(1, blank - 1);
        // For "[Input connected]", blank is 6, so Name is "Input" and Words is the 9 bytes
        // "connected", with the closing ']' left out.
        item.Words = line.substr(blank + 1, line.size() - blank - (line.ends_with(']') ? 2 : 1));
        // An item whose name matches no socket keeps the default lamp.
        for (const auto& [socket, lamp] : lamps)
            if (socket->Name == item.Name) item.Lamp = lamp;
        s.Items.push_back(std::move(item));
    }

    const sys::TProcessUsage usage = sys::ProcessUsage();
    s.Process = {usage.ResidentBytes, usage.OpenFds, usage.CpuSeconds, usage.StartTime};
    return s;
}

std::string TQelCorvane::FlowStatus() const
{
    std::string status = ServiceStatus();
    // The flow words go before the first ", ", or at the end if there is none. "Running, 3
    // clients" becomes "Running, <flow>, 3 clients".
    const std::size_t first = std::min(status.find(", "), status.size());
    return status.insert(first, ", " + FlowWords(StatusSnapshot()));
}

void TQelCorvane::StatusTick()
{
    const TDateTime now = options_.Now();
    // Samples the received-line total once per tick, and the flow rate is worked out from these
    // samples.
    Counters.Flow.Sample(now, Counters.TotalLinesReceived());

    // A client that has not sent its request in time, or whose answer has left.
    for (int i = 0; i < StatusServer.ClientCount(); ++i) {
        net::TWSocketClient& socket = StatusServer.Client(i);
        const auto found = statusClients_.find(&socket);
        if (socket.State() != net::wsConnected || found == statusClients_.end()) continue;
        // An answered client is closed once its answer has been fully sent, or after the idle
        // timeout if the peer never reads the answer.
        if (found->second.Answered) {
            if (socket.BufferedBytes() == 0 || now - found->second.Accepted >= StatusIdleTimeout) socket.Close();
        } else if (now - found->second.Accepted >= StatusIdleTimeout || now < found->second.Accepted) {
            const std::string peer = socket.GetPeerAddr() + ":" + socket.GetPeerPort();
            socket.Close();
            WriteConnectionLog(StatusServer, Stamped("Status Server: no whole request from " + peer + " in " +
                                                     std::to_string(StatusIdleTimeout.count()) +
                                                     " s, connection closed."));
        }
    }

    // The flow in the service manager's status line, every few seconds.
    if (!notifiedStatus_ || Terminated() || (now - flowNotified_ < FlowStatusInterval && now >= flowNotified_)) return;
    // The timestamp moves only when a status is actually sent. A clock that has gone backwards
    // lets the next tick send at once.
    flowNotified_ = now;
    svc::NotifyStatus(FlowStatus());
}

}  // namespace qel
