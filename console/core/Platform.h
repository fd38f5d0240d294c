#pragma once
// What the console needs of its platform, one interface for each part that
// differs by front end: the line connection to the service's command port
// (also the offline search's feed probe) and the service's start and stop.
// A front end implements both and passes the events it sees back in.

#include <functional>
#include <string>

namespace qel::console {

// Why a connection closed or an attempt failed.
struct CloseReason {
    enum Kind {
        Closed,   // closed by either side after it stood
        Refused,  // nothing listens there: the service is stopped
        Failed,   // any other failure of the attempt or the connection
    };
    Kind kind = Closed;
    // The failure in words ("host not found", "timed out", ...).
    std::string text;
};

// Told by a line connection of what happens on it.
class ILineListener {
public:
    virtual ~ILineListener() = default;
    virtual void OnConnected() = 0;
    virtual void OnClosed(const CloseReason& reason) = 0;
    // One received line, decoded to UTF-8, without its line end.
    virtual void OnLine(const std::string& line) = 0;
};

// A TCP client in line mode (CR LF), in the protocol's code page on the wire.
// It tells its listener of every change, possibly from inside Connect or
// Close; it never closes without telling.
class ILineConnection {
public:
    enum class State { Closed, Connecting, Connected };

    virtual ~ILineConnection() = default;
    virtual void SetListener(ILineListener* listener) = 0;
    virtual State GetState() const = 0;
    // Starts connecting; the outcome comes through the listener.
    virtual void Connect(const std::string& host, const std::string& port) = 0;
    // Closes at once; lines not yet delivered are dropped.
    virtual void Close() = 0;
    // Hands what is queued to the system and closes once it is sent.
    virtual void CloseWhenSent() = 0;
    // Sends one line and CR LF; nothing unless connected.
    virtual void SendLine(const std::string& line) = 0;
};

// Starts and stops the relay service through the system's service command.
class IServiceControl {
public:
    enum class Action { Start, Stop };
    // Told once the command has ended: failure in words, empty on success.
    using Done = std::function<void(const std::string& failure)>;

    virtual ~IServiceControl() = default;
    // Starts the command and returns at once; false (nothing started) while
    // an earlier command still runs.
    virtual bool Run(Action action, Done done) = 0;
};

}  // namespace qel::console
