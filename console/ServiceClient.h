#pragma once
// The console's side of the command protocol: owns the line connection to the
// service, sends commands and turns each report line into one typed signal.
// The window maps the signals to lamps and labels and never reads a line
// itself.
//
// A line is recognised by its beginning, in this order; the first match wins:
//
//   | #  | the line begins with                | signal                              |
//   |----|-------------------------------------|-------------------------------------|
//   | 1  | [Service Settings Reloaded]         | SettingsReloaded                    |
//   | 2  | [SOURCE:                            | AccessCode                          |
//   | 3  | [InputClient Set to:                | Setting(InputClient)                |
//   | 4  | [InputClient                        | Status(InputClient)                 |
//   | 5  | [InputServer Set to:                | Setting(InputServer)                |
//   | 6  | [InputServer                        | Connection(InputServer) for its     |
//   |    |                                     | "[InputServer[" lines, else Status  |
//   | 7  | [OutputClient Set to:               | Setting(OutputClient)               |
//   | 8  | [OutputClient                       | Status(OutputClient)                |
//   | 9  | [OutputServer Set to:               | Setting(OutputServer)               |
//   | 10 | "[OutputServer " (with the blank)   | Status(OutputServer)                |
//   | 11 | [CommandSocket Closed.], [Command-  | Status(CommandSocket); Connection   |
//   |    | Socket Listening - , ... Set to:,   | for "[CommandSocket["               |
//   |    | [CommandSocket[                     |                                     |
//   | 12 | [ActivityLog                        | LogSetting(ActivityLog)             |
//   | 13 | [InputLog                           | LogSetting(InputLog)                |
//   | 14 | [Server[                            | ServerFound                         |
//   | 15 | anything else that begins with "["  | Connection(OutputServer) for        |
//   |    |                                     | "[OutputServer[", RefreshSetting    |
//   |    |                                     | for the refresh-request lines, else |
//   |    |                                     | Other                               |
//
// Longer beginnings come before the shorter ones they extend, so no earlier
// row takes a line meant for a later one. A line without "[" is dropped.

#include <QObject>
#include <QString>

#include "console/LineClient.h"
#include "console/core/Report.h"

namespace qel::console {

// The service's items, as its report lines name them.
enum class Item { CommandSocket, InputClient, InputServer, OutputClient, OutputServer };

enum class Log { ActivityLog, InputLog };

class ServiceClient : public QObject {
    Q_OBJECT
public:
    explicit ServiceClient(QObject* parent);

    // The line connection; its state changes come from it directly.
    LineClient* Socket() const { return socket_; }
    bool Connected() const;
    // Sends one command line when connected; nothing otherwise.
    void Send(const QString& line);

    // Recognises one received line and emits its signal.
    void HandleLine(const QString& line);

signals:
    void SettingsReloaded();
    // The access code the service reports (the line's "[SOURCE:" and first
    // "]" removed, trimmed).
    void AccessCode(const QString& code, const QString& line);
    // An item's address and port; the port without the connection count that
    // the servers' lines add.
    void Setting(qel::console::Item item, const QString& address, const QString& port, const QString& line);
    void Status(qel::console::Item item, qel::console::ItemState state, const QString& line);
    // One client of a listening item, from the connection list: its number
    // in the list (-1 when not a number) and its address and port.
    void Connection(qel::console::Item server, int index, const QString& peer, const QString& line);
    void LogSetting(qel::console::Log log, const QString& line);
    // The service's refresh-request switch.
    void RefreshSetting(bool enabled, const QString& line);
    // One feed server of the service's scan; index is -1 when not a number.
    void ServerFound(int index, const QString& address, const QString& port, const QString& line);
    // A report line of no other kind.
    void Other(const QString& line);
    // A connection attempt or connection failed, in words.
    void Error(const QString& text);

private:
    void EmitConnection(Item server, const QString& line);

    LineClient* socket_;
};

}  // namespace qel::console
