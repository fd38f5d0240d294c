/*
 * Stands in for the service on the loopback address. Each accepted connection becomes the current
 * client_, and everything read from a socket is kept raw in received_ and cut at CR LF into
 * lines_. The waits poll these with QTest::qWaitFor, bounded by kWaitMs. LinesUntil and TakeLines
 * remove what they return.
 */
#include "tests/console/qt/FakeService.h"

#include <QTest>

namespace qel::console::test {

FakeService::FakeService(quint16 port)
{
    connect(&server_, &QTcpServer::newConnection, this, &FakeService::OnNewConnection);
    server_.listen(QHostAddress::LocalHost, port);
}

bool FakeService::WaitForClient()
{
    return QTest::qWaitFor([this] { return !client_.isNull(); }, kWaitMs);
}

bool FakeService::WaitForClientGone()
{
    return QTest::qWaitFor(
        [this] { return client_.isNull() || client_->state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
}

QStringList FakeService::LinesUntil(const QString& marker)
{
    if (!QTest::qWaitFor([&] { return lines_.contains(marker); }, kWaitMs))
        return {"(no " + marker + ")"};
    const qsizetype at = lines_.indexOf(marker);
    QStringList before = lines_.mid(0, at);
    // The marker is removed too: with lines a, b, marker, c, it returns a and b and leaves c.
    lines_.remove(0, at + 1);
    return before;
}

QStringList FakeService::TakeLines(int count)
{
    // Short of lines, the test's comparison shows what did come.
    if (!QTest::qWaitFor([&] { return lines_.size() >= count; }, kWaitMs))
        count = static_cast<int>(lines_.size());
    QStringList taken = lines_.mid(0, count);
    lines_.remove(0, taken.size());
    return taken;
}

void FakeService::Send(const QByteArray& bytes)
{
    if (client_)
        client_->write(bytes);
}

void FakeService::DropClient()
{
    if (!client_)
        return;
    client_->abort();
    client_->deleteLater();
    client_ = nullptr;
}

void FakeService::Stop()
{
    DropClient();
    server_.close();
}

void FakeService::OnNewConnection()
{
    QTcpSocket* socket = server_.nextPendingConnection();
    socket->setParent(this);
    client_ = socket;
    connect(socket, &QIODevice::readyRead, this, [this, socket] { OnReadyRead(socket); });
}

void FakeService::OnReadyRead(QTcpSocket* socket)
{
    const QByteArray bytes = socket->readAll();
    received_ += bytes;
    partial_ += bytes;
    // A lone CR or LF stays inside a line. Bytes after the last CR LF wait in partial_ for the
    // next read.
    for (qsizetype end = partial_.indexOf("\r\n"); end >= 0; end = partial_.indexOf("\r\n")) {
        lines_.append(QString::fromLatin1(partial_.left(end)));
        partial_.remove(0, end + 2);
    }
}

quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The probe closes on return, so the port was free when read, but nothing keeps it free.
    return probe.serverPort();
}

}  // namespace qel::console::test
