#include "console/LineClient.h"

#include <QPointer>

#include <string>
#include <string_view>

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
    input_.clear();
    front_ = 0;
    discarding_ = false;
    // IPv4 only, as the service listens: "localhost" is 127.0.0.1, never ::1.
    connectTimer_->start(ConnectTimeoutMs);
    socket_->connectToHost(addr_, port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void LineClient::Close()
{
    // Lines received but not yet handed out die with the connection, so a
    // handler that closes the socket sees no further line.
    input_.clear();
    front_ = 0;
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

void LineClient::SendLine(const QString& line)
{
    if (state_ != TSocketState::wsConnected)
        return;
    std::string bytes = codePage_.FromUtf8(line.toStdString());
    bytes += kLineEnd;
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void LineClient::ConnectTimedOut()
{
    if (state_ == TSocketState::wsConnected || state_ == TSocketState::wsClosed)
        return;
    socket_->abort();
    emit Error("timed out");
}

void LineClient::OnSocketError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: emit Error("connection refused"); break;
    case QAbstractSocket::HostNotFoundError: emit Error("host not found"); break;
    case QAbstractSocket::SocketTimeoutError: emit Error("timed out"); break;
    case QAbstractSocket::RemoteHostClosedError: emit Error("connection closed by the service"); break;
    default: emit Error(socket_->errorString()); break;
    }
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
    emit ChangeState(oldState, newState);
}

/*
 * Runs when bytes arrive. Lines are handed out from a posted call rather than
 * from here: a handler may run a nested event loop (a modal prompt), and Qt
 * does not report new bytes while its readyRead is still being emitted.
 */
void LineClient::OnReadyRead()
{
    input_.append(socket_->readAll());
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
    QByteArray line;
    while (TakeLine(line)) {
        emit DataAvailable(QString::fromStdString(codePage_.ToUtf8(std::string_view(line.constData(), line.size()))));
        if (!self)
            return;
    }
}

bool LineClient::TakeLine(QByteArray& line)
{
    for (;;) {
        const qsizetype end = input_.indexOf(kLineEnd, front_);
        if (end < 0) {
            input_.remove(0, front_);
            front_ = 0;
            // Room for a whole line and its CR, whose LF is still to come.
            if (input_.size() > kLineLimit + 1) {
                input_ = input_.endsWith('\r') ? QByteArray("\r") : QByteArray();
                discarding_ = true;
            }
            return false;
        }
        const bool skip = discarding_ || end - front_ > kLineLimit;
        discarding_ = false;
        if (!skip)
            line = input_.mid(front_, end - front_);
        front_ = end + 2;
        if (!skip)
            return true;
    }
}

}  // namespace qel::console
