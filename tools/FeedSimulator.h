#pragma once
// A stand-in for the timing program's scoreboard server: a TCP server that, once
// a client has connected, sends it feed lines without being asked.
//
// The stream starts when the first client connects and pauses while nobody is
// connected, so every line produced reaches at least one client. A client that
// falls more than maxQueuedBytes behind (one that never reads) is dropped; a
// client that connects and closes at once (the relay's refresh request) costs
// nothing but its connection.

#include "tools/LineServer.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::tools {

struct FeedSimulatorConfig {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 50000;  // 0 lets the system pick one
    // Sent in turn, each exactly as it stands (line end included); empty means
    // generated lines.
    std::vector<std::string> lines;
    bool loop = true;                    // false: send the lines once
    std::optional<std::uint64_t> count;  // stop sending after this many lines
    double rate = 1;                     // lines per second; 0 = as fast as clients read
    bool verbose = false;                // report each connect and disconnect on stderr
    std::size_t maxQueuedBytes = 1 << 20;
};

// The n-th generated line (n from 1), CR LF included: "$F,<n>,<hh:mm:ss>,Green"
// on every fifth line, "$L,<n>,<car>,<lap>,<lap time>" otherwise.
std::string GeneratedLine(std::uint64_t n);

// Cuts a file's content into the pieces to send. Plain: one piece per text line,
// its own line end replaced by CR LF. Raw: the bytes unchanged, cut after each LF
// (the last piece may have no line end).
std::vector<std::string> FileLines(std::string_view content, bool raw);

// One connected client; defined in FeedSimulator.cpp.
class FeedSession;

class FeedSimulator : public LineServer<FeedSimulator, FeedSession> {
public:
    // Binds and listens at once; throws std::system_error when that fails.
    FeedSimulator(asio::io_context& io, FeedSimulatorConfig config);
    ~FeedSimulator();

    // Starts accepting clients.
    void Start();
    // Stops accepting and closes every client.
    void Stop();

private:
    friend LineServer;  // calls the hooks below
    friend class FeedSession;

    void OnConnected(FeedSession& session);
    void OnAcceptFailed(std::error_code ec);
    void OnDisconnected(FeedSession& session, std::string_view why);
    void OnSessionDrained();

    bool Exhausted() const;
    std::string NextLine();
    void Broadcast(const std::string& line);

    // Paced sending (rate > 0): a timer works out how many lines are due.
    void StartPacing();
    void DoTick();
    void OnTick(std::error_code ec);
    // Unpaced sending (rate 0): produce while some client has room.
    void SchedulePump();
    void OnPump();
    bool SomeClientHasRoom() const;

    asio::io_context& io_;
    FeedSimulatorConfig config_;
    asio::steady_timer timer_;

    std::uint64_t sent_ = 0;       // lines produced so far
    std::size_t nextIndex_ = 0;    // next of config_.lines
    bool pacing_ = false;
    bool pumpScheduled_ = false;
    std::chrono::steady_clock::time_point paceStart_;
    std::uint64_t pacedSinceStart_ = 0;
};

}  // namespace qel::tools
