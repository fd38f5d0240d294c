#include "console/qt/LineClient.h"

#include <QPointer>

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qel::console {

namespace {

constexpr char kLineEnd[] = "\r\n";

TSocketState FromQt(QAbstractSocket::SocketState socketState, TSocketState current)
{
    switch (socketState) {
    case QAbstractSocket::UnconnectedState:
        return TSocketState::wsClosed;
    case QAbstractSocket::HostLookupState:
        return TSocketState::wsOpened;
    case QAbstractSocket::ConnectingState:
        return TSocketState::wsConnecting;
    case QAbstractSocket::ConnectedState:
        return TSocketState::wsConnected;
    case QAbstractSocket::BoundState:
        return TSocketState::wsBound;
    case QAbstractSocket::ListeningState:
        return TSocketState::wsListening;
    case QAbstractSocket::ClosingState:
        // The socket layer stays connected until the close is complete.
        break;
    }
    return current;
}

}  // namespace

CloseReason LineClient::ReasonOf(QAbstractSocket::SocketError error) const
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return {CloseReason::Refused, "connection refused"};
    case QAbstractSocket::HostNotFoundError: return {CloseReason::Failed, "host not found"};
    case QAbstractSocket::SocketTimeoutError: return {CloseReason::Failed, "timed out"};
    case QAbstractSocket::RemoteHostClosedError: return {CloseReason::Closed, "connection closed by the service"};
    default: return {CloseReason::Failed, socket_->errorString().toStdString()};
    }
}

LineClient::LineClient(QObject* parent)
    : QObject(parent),
      socket_(new QTcpSocket(this)),
      connectTimer_(new QTimer(this)),
      codePage_(qel::CodePage::FromEnvironment())
{
    connectTimer_->setSingleShot(true);
    connect(socket_, &QAbstractSocket::stateChanged, this, &LineClient::OnSocketStateChanged);
    connect(socket_, &QIODevice::readyRead, this, &LineClient::OnReadyRead);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &LineClient::OnSocketError);
    connect(connectTimer_, &QTimer::timeout, this, &LineClient::ConnectTimedOut);
}

void LineClient::SetAddr(const QString& addr)
{
    if (state_ == TSocketState::wsClosed)
        addr_ = addr.trimmed();
}

void LineClient::SetPort(const QString& port)
{
    if (state_ == TSocketState::wsClosed)
        port_ = port.trimmed();
}

void LineClient::Connect()
{
    bool valid = false;
    const quint16 port = port_.toUShort(&valid);
    if (!valid || port == 0 || state_ != TSocketState::wsClosed)
        return;
    input_ = {};
    closeReason_ = {};
    // IPv4 only, as the service listens: "localhost" is 127.0.0.1, never ::1.
    connectTimer_->start(ConnectTimeoutMs);
    socket_->connectToHost(addr_, port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void LineClient::Close()
{
    // Lines received but not yet handed out die with the connection, so a
    // handler that closes the socket sees no further line.
    input_ = {};
    socket_->abort();
}

void LineClient::Flush()
{
    socket_->flush();
}

void LineClient::CloseDelayed()
{
    socket_->disconnectFromHost();
}

ILineConnection::State LineClient::GetState() const
{
    switch (state_) {
    case TSocketState::wsConnected: return State::Connected;
    case TSocketState::wsClosed: return State::Closed;
    default: return State::Connecting;
    }
}

void LineClient::Connect(const std::string& host, const std::string& port)
{
    SetAddr(QString::fromStdString(host));
    SetPort(QString::fromStdString(port));
    Connect();
}

void LineClient::CloseWhenSent()
{
    Flush();
    CloseDelayed();
}

void LineClient::SendLine(const std::string& line)
{
    if (state_ != TSocketState::wsConnected)
        return;
    std::string bytes = codePage_.FromUtf8(line);
    bytes += kLineEnd;
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void LineClient::ConnectTimedOut()
{
    if (state_ == TSocketState::wsConnected || state_ == TSocketState::wsClosed)
        return;
    Failed(CloseReason::Failed, "timed out");
    socket_->abort();
}

void LineClient::Failed(CloseReason::Kind kind, const QString& text)
{
    closeReason_ = {kind, text.toStdString()};
    emit Error(text);
}

void LineClient::OnSocketError(QAbstractSocket::SocketError error)
{
    const CloseReason reason = ReasonOf(error);
    Failed(reason.kind, QString::fromStdString(reason.text));
}

void LineClient::OnSocketStateChanged(QAbstractSocket::SocketState socketState)
{
    const TSocketState oldState = state_;
    const TSocketState newState = FromQt(socketState, state_);
    if (newState == oldState)
        return;
    state_ = newState;
    if (newState == TSocketState::wsConnected || newState == TSocketState::wsClosed)
        connectTimer_->stop();
    QPointer<LineClient> self(this);
    emit ChangeState(oldState, newState);
    if (!self || !listener_)
        return;
    if (newState == TSocketState::wsConnected) {
        closeReason_ = {};
        listener_->OnConnected();
    } else if (newState == TSocketState::wsClosed) {
        // Qt tells a failed name lookup only after this state change; its
        // error is set already.
        if (closeReason_.text.empty() && socket_->error() != QAbstractSocket::UnknownSocketError)
            closeReason_ = ReasonOf(socket_->error());
        listener_->OnClosed(std::exchange(closeReason_, {}));
    }
}

/*
 * Runs when bytes arrive. Lines are handed out from a posted call rather than
 * from here: a handler may run a nested event loop (a modal prompt), and Qt
 * does not report new bytes while its readyRead is still being emitted.
 */
void LineClient::OnReadyRead()
{
    while (socket_->bytesAvailable() > 0) {
        const std::span<char> room = input_.Prepare(static_cast<std::size_t>(socket_->bytesAvailable()));
        const qint64 n = socket_->read(room.data(), static_cast<qint64>(room.size()));
        if (n <= 0)
            break;
        input_.Commit(static_cast<std::size_t>(n));
    }
    if (!deliveryPosted_) {
        deliveryPosted_ = true;
        QMetaObject::invokeMethod(this, &LineClient::DeliverLines, Qt::QueuedConnection);
    }
}

/*
 * Hands out the complete lines one at a time. A nested run (from a handler's
 * nested event loop) takes the following lines off the same buffer, so the
 * lines keep their order at any depth.
 */
void LineClient::DeliverLines()
{
    deliveryPosted_ = false;
    QPointer<LineClient> self(this);
    std::string_view line;
    while (input_.NextLine(kLineEnd, kLineLimit, line)) {
        // Decoded (so copied) before anyone can run: a nested event loop may
        // read more into the buffer, which moves the line's bytes.
        line.remove_suffix(std::string_view(kLineEnd).size());
        const std::string text = codePage_.ToUtf8(line);
        emit DataAvailable(QString::fromStdString(text));
        if (!self)
            return;
        if (listener_)
            listener_->OnLine(text);
        if (!self)
            return;
    }
}

}  // namespace qel::console
