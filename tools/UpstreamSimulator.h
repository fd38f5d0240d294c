#pragma once
// A stand-in for the upstream live-timing server: accepts the relay's sessions,
// reports every line they send, keeps them alive with "$TIME" and sends them
// whatever commands the operator gives.
//
// Reports go to one printer, a line each: "[peer] text" for a received line
// (its line end removed), "* ..." for connects, disconnects and sends.

#include "tools/LineServer.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::tools {

struct UpstreamSimulatorConfig {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 51000;  // 0 lets the system pick one
    // How often every client is sent "$TIME"; none: never.
    std::optional<std::chrono::milliseconds> timeInterval = std::chrono::seconds(5);
    std::size_t maxLineLength = 64 * 1024;  // a longer line ends the session
    std::size_t maxQueuedBytes = 1 << 20;   // a client this far behind is dropped
};

// One session of the relay; defined in UpstreamSimulator.cpp.
class UpstreamSession;

class UpstreamSimulator : public LineServer<UpstreamSimulator, UpstreamSession> {
public:
    using Printer = std::function<void(std::string_view)>;

    // Binds and listens at once; throws std::system_error when that fails.
    UpstreamSimulator(asio::io_context& io, UpstreamSimulatorConfig config, Printer print);
    ~UpstreamSimulator();

    // Starts accepting clients and the "$TIME" timer.
    void Start();
    // Stops accepting and closes every client.
    void Stop();
    // Sends text and CR LF to every connected client; returns how many there were.
    std::size_t SendToAll(std::string_view text);

private:
    friend LineServer;  // calls the hooks below
    friend class UpstreamSession;

    void OnConnected(UpstreamSession& session);
    void OnAcceptFailed(std::error_code ec);
    void OnDisconnected(UpstreamSession& session, std::string_view why);
    void DoTime();
    void OnTime(std::error_code ec);

    UpstreamSimulatorConfig config_;
    Printer print_;
    asio::steady_timer timeTimer_;
};

}  // namespace qel::tools
