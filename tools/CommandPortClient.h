#pragma once
// One conversation with the relay's command port, for qel-corvane-cmd: connect,
// check the banner, send a command and gather its reply.
//
// The protocol has no end-of-reply line, so each command is followed by a
// marker: a line the service does not know, which it answers with
// "[UNKNOWN Command:" and the marker. Replies come in the order of the lines,
// so the marker's answer is the line after the reply and closes it. "$SERVERS"
// is the exception: the scan lets later lines be answered first, and its list
// (no line at all when nothing was found) follows when the scan ends. Its
// reply is complete once its lines pause for a short quiet period, or when
// the scan's longest time has passed without a line.
//
//   send command + marker --> lines ... --> marker's answer --> complete
//                                  "$SERVERS" with no line yet --+
//                               list lines, each restarting the quiet period
//                               --> quiet period or scan wait over --> complete

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/CodePage.h"
#include "common/CorvaneProtocol.h"

namespace qel::tools {

// How long each wait of a conversation may last.
struct CommandTimings {
    // Connecting, and the banner after it.
    std::chrono::milliseconds Connect{5000};
    // A command's answer, up to its marker's answer.
    std::chrono::milliseconds Answer{10000};
    // The pause after which the list of "$SERVERS" counts as complete.
    std::chrono::milliseconds Quiet{500};
    // How long the list of "$SERVERS" is waited for (the scan's longest time).
    std::chrono::milliseconds Scan{90000};
};

// The first line the command port sends.
inline constexpr std::string_view kCommandPortBanner = protocol::kCommandPortBanner;

// A reply line that says the command failed.
bool IsFailureLine(std::string_view line);

class CommandPortClient {
public:
    // Reply lines are decoded from codepage into UTF-8.
    CommandPortClient(asio::io_context& io, CodePage codepage, CommandTimings timings);
    ~CommandPortClient();
    CommandPortClient(const CommandPortClient&) = delete;
    CommandPortClient& operator=(const CommandPortClient&) = delete;

    // Connects and reads the banner. Returns "" when connected, else why not.
    std::string Connect(const std::string& host, const std::string& port);
    bool Connected() const { return socket_.is_open() && !closed_; }
    void Close();

    struct Reply {
        std::vector<std::string> Lines;  // UTF-8, without line ends
        bool Complete = false;           // false: lost, interrupted or unanswered
        std::string Problem;             // why it is not complete
        // Whether the command failed: incomplete, or a failure line among its lines.
        bool Failed() const;
    };
    // Sends one command (UTF-8) and gathers its reply; each line is also
    // handed to onLine as it arrives.
    Reply Run(const std::string& command, const std::function<void(const std::string&)>& onLine = {});

    // Runs the loop until the time given (or an interrupt); lines that arrive wait.
    void Pause(std::chrono::steady_clock::time_point until);

    // Ends every wait at once (a signal handler on the same loop calls it).
    void Interrupt() { interrupted_ = true; }
    bool Interrupted() const { return interrupted_; }

private:
    using Clock = std::chrono::steady_clock;

    void DoRead();
    void OnRead(std::error_code ec, std::size_t length);
    // Runs the loop until done() holds, the deadline passes or an interrupt.
    bool RunUntil(const std::function<bool()>& done, Clock::time_point deadline);
    // The next received line (bytes as sent, without CR LF); false at the
    // deadline, on close or on an interrupt.
    bool NextLine(std::string& line, Clock::time_point deadline);
    // Writes all of bytes (kept by the write until it completes).
    bool Send(std::string bytes, std::string& problem);
    std::string Marker(std::uint64_t number) const;

    asio::io_context& io_;
    CodePage codepage_;
    CommandTimings timings_;
    asio::ip::tcp::socket socket_;
    std::array<char, 4096> readBuffer_{};
    std::string partial_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    std::string closeReason_;
    bool interrupted_ = false;
    std::uint64_t nextMarker_ = 1;
    std::uint64_t connectAttempt_ = 0;
    // Held weakly by the handlers, which may outlive the client in the loop.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qel::tools
