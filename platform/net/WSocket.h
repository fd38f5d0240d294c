#pragma once
// Event-driven TCP sockets in the style the service's handlers expect: string
// addresses and ports, a Tag, line mode with CR LF, and events delivered on the
// one EventLoop of the program thread. Nothing here ever blocks the loop: names
// are resolved and connections made asynchronously.
//
// Client state machine (TWSocket):
//
//   wsClosed --Connect()--> wsConnecting --connected--> wsConnected
//      ^                         |  (resolve, connect)       |
//      |                         | failure                   | peer closed, error,
//      +-------------------------+---------------------------+ Close(), Abort()
//
// OnChangeState fires on every transition; OnSessionConnected fires when a
// connection attempt ends (error 0 on success, non-zero on failure, before the
// change to wsClosed); OnSessionClosed fires when an established session ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/EventLoop.h"

namespace qel::net {

// The socket states, numbered as the status reports expect.
enum TSocketState {
    wsInvalidState = 0,
    wsOpened = 1,
    wsBound = 2,
    wsConnecting = 3,
    wsSocksConnected = 4,
    wsConnected = 5,
    wsAccepting = 6,
    wsListening = 7,
    wsClosed = 8,
};

const char* SocketStateName(TSocketState state);

// Raised by an operation that fails at once (bad port, empty address, address
// change while open, listen failure), unless the socket has an OnError handler.
class ESocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks a port string ("1".."65535", blanks trimmed); throws ESocketException
// naming the value otherwise.
std::uint16_t ParsePort(std::string_view port);

// Trims blanks (and other characters <= 32) from both ends.
std::string TrimBlanks(std::string_view text);

class TWSocketBase;
class TWSocket;
class TWSocketClient;
class TWSocketServer;

using TChangeStateEvent = std::function<void(TWSocketBase& sender, TSocketState oldState, TSocketState newState)>;
using TNotifyEvent = std::function<void(TWSocketBase& sender)>;
using TDataAvailableEvent = std::function<void(TWSocket& sender, int error)>;
using TSessionEvent = std::function<void(TWSocket& sender, int error)>;
// canClose starts true; a handler may set it false to keep the connection.
using TBgExceptionEvent = std::function<void(TWSocketBase& sender, const std::exception& e, bool& canClose)>;
using TClientConnectEvent = std::function<void(TWSocketServer& server, TWSocketClient& client, int error)>;
// The bytes of a read that are not yet delivered, in line mode with the
// unfinished line of earlier reads in front.
using TDataReceivedEvent = std::function<void(TWSocket& sender, std::string_view pending)>;
// Why a line was dropped instead of delivered.
enum class TLineDrop {
    TooLong,     // longer than LineLimit: dropped up to and including its line end
    Unfinished,  // the peer closed before the line's end came
};
using TLineDroppedEvent = std::function<void(TWSocket& sender, TLineDrop why, std::size_t bytes)>;
// What the lines of a stream may hold: one flag per byte value (line ends
// included), and for UTF-8 text that the bytes also make whole characters,
// none of them a control (C1 included).
struct TLineText {
    std::array<bool, 256> Bytes{};
    bool Utf8 = false;
};
// A read held a byte that no line may hold where it stands (see TLineText);
// the connection closes when the handler returns.
using TByteRefusedEvent = std::function<void(TWSocket& sender, unsigned char byte)>;
// Why a server closed a client at once.
enum class TRefusal {
    ServerFull,  // MaxClients held (for a peer other than loopback: all but LoopbackReserve)
    PeerFull,    // MaxClientsPerPeer held from the same address
    NetworkFull, // MaxClientsPerNetwork held from the same network
};
using TClientRefusedEvent = std::function<void(TWSocketServer& server, const std::string& peerAddr,
                                               const std::string& peerPort, TRefusal why)>;

// Where an exception that escapes a handler goes when the socket has no
// OnBgException handler (the service logs it). Default: standard error.
void SetApplicationErrorHandler(std::function<void(const std::string& where, const std::exception& e)> handler);

// What clients and servers share: name, Tag, address, port, state.
class TWSocketBase {
public:
    TWSocketBase(EventLoop& loop, std::string name);
    virtual ~TWSocketBase();
    TWSocketBase(const TWSocketBase&) = delete;
    TWSocketBase& operator=(const TWSocketBase&) = delete;

    std::string Name;  // component name, used in error texts
    int Tag = 0;

    const std::string& Addr() const { return addr_; }
    const std::string& Port() const { return port_; }
    // Trimmed; a different value is refused unless the socket is closed.
    void SetAddr(std::string_view addr);
    void SetPort(std::string_view port);

    TSocketState State() const { return state_; }

    // Peer address and port of a connected socket; "error" when there is none.
    virtual std::string GetPeerAddr() const;
    virtual std::string GetPeerPort() const;

    // The text of the last error that this socket reported.
    const std::string& LastError() const { return lastError_; }

    TChangeStateEvent OnChangeState;
    TNotifyEvent OnError;
    TBgExceptionEvent OnBgException;

    EventLoop& Loop() const { return loop_; }
    // Expires when the socket is destroyed: lets a later reply check that
    // its asker still exists.
    std::weak_ptr<bool> AliveToken() const { return alive_; }

protected:
    void ChangeState(TSocketState newState);
    // Reports a failed operation: OnError when set, else throws ESocketException.
    void RaiseError(const std::string& text);
    // Runs an event handler; an escaping exception takes the background path:
    // OnBgException (if set), then Abort(); without a handler the application's.
    template <typename Fn>
    void Guard(Fn&& fn);
    virtual void Abort() = 0;
    // The background path of Guard, once a handler has thrown.
    void BackgroundException(const std::exception& e, const std::weak_ptr<bool>& alive);
    // Name for error texts.
    std::string Label() const;

    EventLoop& loop_;
    std::string addr_;
    std::string port_;
    TSocketState state_ = wsClosed;
    std::string lastError_;
    // Cleared when the object dies: asynchronous completions check it.
    std::shared_ptr<bool> alive_;
};

// An outgoing (or accepted) TCP connection.
class TWSocket : public TWSocketBase {
public:
    explicit TWSocket(EventLoop& loop, std::string name = {});
    ~TWSocket() override;

    bool LineMode = false;
    std::string LineEnd = "\r\n";
    // A line longer than this is never delivered, not even in part: it is
    // dropped up to and including its line end (OnLineDropped), so no piece
    // of it can be taken for a line of its own. An unfinished last line when
    // the peer closes is dropped as well: its end never came.
    std::size_t LineLimit = 64 * 1024;
    // What the peer sends is read (so it never waits on us) into a small
    // buffer shared by all such sockets and thrown away; nothing is delivered.
    bool IgnoreInput = false;
    // In line mode, what the stream may hold (none: any byte). A read that
    // holds any other byte closes the connection before one line of that
    // read is delivered (OnByteRefused first).
    std::shared_ptr<const TLineText> LineText;
    // Bytes allowed to wait for a slow peer; past this the connection is
    // aborted so one stalled reader cannot grow our memory. All connections
    // of a loop together also stay within its output budget (EventLoop).
    std::size_t SendBufferLimit = 4 * 1024 * 1024;

    // Starts connecting to Addr:Port and returns at once. Fails at once only
    // for an unusable address or port (empty, not a number, out of range).
    void Connect();
    // Closes now; bytes still waiting to be sent are dropped.
    void Close();
    // Closes after the events already queued on the loop have run.
    void CloseDelayed();
    void Abort() override;

    // Queues bytes for sending. Returns the count queued, or -1 when not
    // connected or dropped for a limit (nothing is sent, nothing raised).
    int Send(std::string_view bytes);
    // Sends text followed by LineEnd.
    int SendLine(std::string_view text);
    // Bytes queued but not yet written to the kernel.
    std::size_t BufferedBytes() const;
    // The memory the read buffer takes now.
    std::size_t ReadBufferBytes() const;

    // The line (or piece) being delivered by OnDataAvailable, line end included.
    // Valid only inside that handler.
    std::string ReceiveStr() const { return std::string(current_); }
    std::string_view ReceivedLine() const { return current_; }
    // In line mode: the line being delivered together with the complete
    // lines that arrived behind it, as one view. Those lines are then taken:
    // OnDataAvailable is not called for them. Lets a handler that passes
    // lines on untouched do its work once per read instead of once per line.
    // Valid only inside OnDataAvailable.
    std::string_view TakeReceivedLines();

    std::string GetPeerAddr() const override;
    std::string GetPeerPort() const override;
    // The user that owns the other end of a connection from this machine
    // (a loopback peer), as the kernel tells; UnknownOwner for a loopback
    // peer the kernel did not name; nothing for any other peer or where the
    // system keeps no owner (Windows).
    std::optional<unsigned> PeerOwner() const;
    // No user's id ((uid_t)-1): a loopback peer that must not be taken for
    // any user, so a failed lookup admits nobody.
    static constexpr unsigned UnknownOwner = ~0u;

    TDataAvailableEvent OnDataAvailable;
    // Once per read, before any of its lines is delivered: a handler that
    // closes the socket here keeps every byte of that read from delivery.
    TDataReceivedEvent OnDataReceived;
    TLineDroppedEvent OnLineDropped;
    TByteRefusedEvent OnByteRefused;
    TSessionEvent OnSessionConnected;
    TSessionEvent OnSessionClosed;

    struct Impl;

protected:
    friend class TWSocketServer;
    // Used by the server to hand over an accepted connection.
    void Adopt(std::unique_ptr<Impl> impl, std::string peerAddr, std::string peerPort);
    void StartReading();

private:
    friend struct Impl;
    // Ends the connection (if any): wsClosed, then OnSessionClosed when a
    // session was established, then SessionEnded.
    void CloseSession(int error, const std::string& reason);
    int Queue(std::string_view bytes, std::string_view tail);
    bool WithinBudget(std::size_t bytes);
    // Closes this connection for the loop's output budget (ENOBUFS).
    void DropForBudget();
    // Called after an established session has ended and its events have run.
    virtual void SessionEnded(int /*error*/) {}
    std::shared_ptr<Impl> impl_;
    std::string_view current_;
    std::string peerAddr_;
    std::string peerPort_;
};

// A connection accepted by a TWSocketServer; owned and freed by the server.
class TWSocketClient : public TWSocket {
public:
    TWSocketClient(EventLoop& loop, TWSocketServer& server);
    TWSocketServer& Server() const { return server_; }

private:
    void SessionEnded(int error) override;
    TWSocketServer& server_;
};

// A listening server with its list of accepted clients.
class TWSocketServer : public TWSocketBase {
public:
    explicit TWSocketServer(EventLoop& loop, std::string name = {});
    ~TWSocketServer() override;

    // Sent as one line (with CR LF) to each new client after OnClientConnect.
    std::string Banner;
    // Clients held at most; one more is closed as soon as it is accepted
    // (OnClientRefused), so a crowd cannot take every descriptor.
    int MaxClients = 256;
    // Clients held at most from one peer address (0: no such limit), so one
    // host cannot take every place. Loopback peers are not counted per
    // address, and the last LoopbackReserve places are theirs alone: the
    // local console always finds one, however many hosts crowd in. Loopback
    // is the peer address the kernel reports (127.0.0.0/8, ::1), which a
    // packet from another machine cannot carry.
    int MaxClientsPerPeer = 0;
    // Clients held at most from one network, an IPv4 /24 or an IPv6 /64 (0:
    // no such limit), so that one host with many addresses cannot take every
    // place either. Loopback peers are not counted here either.
    int MaxClientsPerNetwork = 0;
    int LoopbackReserve = 0;
    // Copied to each accepted client before OnClientConnect.
    std::size_t ClientLineLimit = 64 * 1024;
    std::shared_ptr<const TLineText> ClientLineText;
    std::size_t ClientSendBufferLimit = 4 * 1024 * 1024;

    // Opens the listening socket on Addr:Port (an IP literal or "localhost";
    // port "0" picks a free port). Throws ESocketException (or calls OnError)
    // when that fails.
    void Listen();
    // The port actually listened on (the one picked for "0"); empty when closed.
    std::string BoundPort() const { return boundPort_; }
    // Stops listening; accepted clients stay connected.
    void Close();
    void Abort() override { Close(); }
    // Closes every accepted client (they are freed shortly after).
    void DisconnectAll();

    // Every accepted client still in the list, closed ones included until the
    // loop frees them (right after the event that closed them).
    int ClientCount() const { return static_cast<int>(clients_.size()); }
    TWSocketClient& Client(int index) const { return *clients_.at(static_cast<std::size_t>(index)); }

    TClientConnectEvent OnClientConnect;
    TClientConnectEvent OnClientDisconnect;
    // A connection closed at once for one of the limits above.
    TClientRefusedEvent OnClientRefused;
    // What a refusal's limit held: "16 clients from 10.0.0.7".
    std::string RefusalText(TRefusal why, const std::string& peerAddr) const;

    struct Impl;

private:
    friend struct Impl;
    friend class TWSocketClient;
    void Accepted(std::unique_ptr<TWSocket::Impl> conn, std::string peerAddr, std::string peerPort);
    void ClientClosed(TWSocketClient& client, int error);
    // Why a new peer at this address cannot be held; nothing when it can.
    std::optional<TRefusal> Refusal(const std::string& peerAddr, bool loopback) const;
    void Refused(const std::string& peerAddr, const std::string& peerPort, TRefusal why);
    void ScheduleFree();
    std::shared_ptr<Impl> impl_;
    std::string boundPort_;
    std::vector<std::unique_ptr<TWSocketClient>> clients_;
    bool freeScheduled_ = false;
};

}  // namespace qel::net
