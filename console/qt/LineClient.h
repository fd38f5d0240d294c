#pragma once
// The socket of the console's command connection: a TCP client in line mode
// on Qt's event loop, with the same Addr, Port, states, SendLine and data
// event per line as the platform's sockets, and the same line framing.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <cstddef>

#include "common/CodePage.h"
#include "console/core/Platform.h"
#include "platform/net/LineBuffer.h"
#include "platform/net/WSocket.h"

namespace qel::console {

// The platform's socket states. The console tells only wsConnected and
// wsClosed apart; every other state counts as neither.
using net::TSocketState;

// A line-mode TCP client. Received bytes are cut at CR LF by the platform's
// line buffer and each line, without its line end, is decoded from the ANSI
// code page and delivered by DataAvailable; SendLine encodes in that page and
// appends CR LF. A line longer than kLineLimit bytes is dropped whole, up to
// its line end.
//
//   wsClosed --Connect--> wsOpened --> wsConnecting --> wsConnected
//      ^                                    |               |
//      +---- refused, failed, Close --------+---------------+
//
// As the console's ILineConnection it tells its listener too: a refused
// attempt as Refused, the service closing the connection as Closed, any other
// failure as Failed with the words of Error.
class LineClient : public QObject, public ILineConnection {
    Q_OBJECT
public:
    explicit LineClient(QObject* parent);

    void SetListener(ILineListener* listener) override { listener_ = listener; }
    State GetState() const override;
    // SetAddr, SetPort, then Connect.
    void Connect(const std::string& host, const std::string& port) override;
    // Flush, then CloseDelayed.
    void CloseWhenSent() override;

    static constexpr std::size_t kLineLimit = 65536;

    // A connection attempt that has not succeeded after this long is given up.
    int ConnectTimeoutMs = 10000;

    QString Addr() const { return addr_; }
    QString Port() const { return port_; }
    // Both are trimmed and taken only while the socket is closed.
    void SetAddr(const QString& addr);
    void SetPort(const QString& port);

    TSocketState State() const { return state_; }

    // Starts connecting over IPv4; the outcome arrives through ChangeState. A
    // port that is not a number from 1 to 65535 leaves the socket closed.
    void Connect();
    // Closes at once, also while a connection attempt is under way; lines
    // not yet delivered are dropped.
    void Close() override;
    // Hands what is waiting to be sent to the system.
    void Flush();
    // Closes once everything queued has been sent.
    void CloseDelayed();
    // Sends one line (UTF-8) and CR LF; does nothing unless connected.
    void SendLine(const std::string& line) override;
    // Gives up an attempt still under way (the connect timer calls it):
    // closes and reports "timed out".
    void ConnectTimedOut();

signals:
    void ChangeState(qel::console::TSocketState oldState, qel::console::TSocketState newState);
    // One received line, without its line end.
    void DataAvailable(const QString& line);
    // The attempt or the connection failed; why, in words ("connection
    // refused", "host not found", "timed out", ...).
    void Error(const QString& text);

private:
    void OnSocketStateChanged(QAbstractSocket::SocketState socketState);
    void OnReadyRead();
    void DeliverLines();

    void OnSocketError(QAbstractSocket::SocketError error);
    // Records why the connection is about to close, and says it in words.
    void Failed(CloseReason::Kind kind, const QString& text);
    CloseReason ReasonOf(QAbstractSocket::SocketError error) const;

    QTcpSocket* socket_;
    QTimer* connectTimer_;
    QString addr_;
    QString port_;
    TSocketState state_ = TSocketState::wsClosed;
    // Received bytes not yet handed out as lines.
    net::LineBuffer input_;
    // True while a call of DeliverLines is waiting in the event queue.
    bool deliveryPosted_ = false;
    qel::CodePage codePage_;
    ILineListener* listener_ = nullptr;
    // Why the next close happens; told with it, then forgotten.
    CloseReason closeReason_;
};

}  // namespace qel::console
