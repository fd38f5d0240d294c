#pragma once
// Plays the service's command port on 127.0.0.1 for the console's tests: it
// accepts one console, records the lines it sends and sends report lines.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace qel::console::test {

// Every wait of the tests ends after this long at the latest.
inline constexpr int kWaitMs = 5000;

class FakeService : public QObject {
    Q_OBJECT
public:
    // Listens on an ephemeral port, or on the given one.
    explicit FakeService(quint16 port = 0);

    quint16 Port() const { return server_.serverPort(); }
    bool WaitForClient();
    // Waits until the console has closed its connection.
    bool WaitForClientGone();
    // Waits until a line equal to marker has arrived; returns the lines before
    // it and forgets them and the marker.
    QStringList LinesUntil(const QString& marker);
    // Waits until count lines have arrived; returns and forgets them.
    QStringList TakeLines(int count);
    // Every byte received so far.
    QByteArray Received() const { return received_; }

    void Send(const QByteArray& bytes);
    void SendLine(const QByteArray& line) { Send(line + "\r\n"); }
    // Closes the console's connection from this side.
    void DropClient();
    // Drops the console and stops listening: the service is not running.
    void Stop();

private:
    void OnNewConnection();
    void OnReadyRead(QTcpSocket* socket);

    QTcpServer server_;
    QPointer<QTcpSocket> client_;
    QByteArray received_;
    QByteArray partial_;
    QStringList lines_;
};

// A port on 127.0.0.1 on which nothing listens.
quint16 FreePort();

}  // namespace qel::console::test
