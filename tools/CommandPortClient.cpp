/*
 * Runs a conversation with the command port step by step on one asio io_context: each wait
 * (connecting, the banner, a write, the next line) turns the loop through RunUntil until its
 * condition holds, its deadline passes or Interrupt is called. After a successful Connect a read
 * stays armed for the whole connection: OnRead cuts the bytes into lines_ and re-arms, and
 * NextLine takes lines from that queue. Run writes a command followed by a numbered marker and
 * gathers lines until the service's answer to that marker. Handlers hold a weak alive_ token and
 * the connect attempt number, so completions that belong to a destroyed client or an earlier
 * connection are ignored.
 */
#include "tools/CommandPortClient.h"

#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

namespace qel::tools {

namespace {

// A line longer than this without a line end is handed on in pieces, so a
// peer that is not the command port cannot make the client grow without end.
constexpr std::size_t kLineLimit = 64 * 1024;

// This prefix marks both a failed command and the service's answer to a marker.
constexpr std::string_view kUnknownCommand = "[UNKNOWN Command:";
// Lower case, so it can never begin with one of the service's keywords.
constexpr std::string_view kMarkerText = "$qel-corvane-cmd end of reply ";

// As the service trims a command line: blanks and control characters at both ends.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
    return text;
}

std::string Seconds(std::chrono::milliseconds wait)
{
    // Rounds to tenths of a second: 1250 ms gives 13 tenths, shown as "1.3 s", and 5000 ms gives
    // "5 s".
    const auto tenths = (wait.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// The name an operator's account is let in by.
std::string UserHint()
{
    const passwd* user = ::getpwuid(::geteuid());
    // When the account has no passwd entry, the hint reads NAME.
    return user != nullptr ? user->pw_name : "NAME";
}

}  // namespace

bool IsFailureLine(std::string_view line)
{
    // A marker's answer also starts with kUnknownCommand, but Run consumes it and never adds it to
    // Lines.
    return line.starts_with("[ERROR:") || line.starts_with(kUnknownCommand);
}

bool CommandPortClient::Reply::Failed() const
{
    // A reply that did not complete counts as failed even when none of its lines is a failure
    // line.
    if (!Complete) return true;
    for (const std::string& line : Lines)
        if (IsFailureLine(line)) return true;
    return false;
}

CommandPortClient::CommandPortClient(asio::io_context& io, CodePage codepage, CommandTimings timings)
    : io_(io), codepage_(codepage), timings_(timings), socket_(io)
{
}

CommandPortClient::~CommandPortClient() { Close(); }

bool CommandPortClient::RunUntil(const std::function<bool()>& done, Clock::time_point deadline)
{
    // done is checked first, so a condition that already holds returns true even after an
    // interrupt or past the deadline.
    while (!done()) {
        if (interrupted_ || Clock::now() >= deadline) return false;
        // A loop that ran out of work has stopped; it must be restarted to wait again.
        if (io_.stopped()) io_.restart();
        // Nothing left that could ever complete: do not spin.
        if (io_.run_one_until(deadline) == 0 && io_.stopped()) return done();
    }
    return true;
}

std::string CommandPortClient::Connect(const std::string& host, const std::string& port)
{
    // Resets the state of any earlier connection; closed_ is cleared after Close has set it.
    Close();
    closed_ = false;
    closeReason_.clear();
    partial_.clear();
    lines_.clear();
    const auto deadline = Clock::now() + timings_.Connect;

    // The outcome is shared with the handlers: a name lookup that is given up
    // may still complete later.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(io_);
    // Stays empty until the lookup fails or the connect completes; being shared, it outlives this
    // call if a handler completes late.
    auto connected = std::make_shared<std::optional<std::error_code>>();
    std::weak_ptr<bool> alive = alive_;
    // The new number makes the resolve and read handlers of earlier connections drop their
    // completions.
    const std::uint64_t attempt = ++connectAttempt_;
    resolver->async_resolve(host, port, [this, alive, attempt, resolver, connected](
                                            std::error_code ec, asio::ip::tcp::resolver::results_type results) {
        // A lookup that ends after the client is gone, or after a newer Connect, only records
        // aborted and never touches socket_.
        if (ec || alive.expired() || attempt != connectAttempt_) {
            *connected = ec ? ec : asio::error::operation_aborted;
            return;
        }
        asio::async_connect(socket_, results, [connected](std::error_code connectError, const asio::ip::tcp::endpoint&) {
            *connected = connectError;
        });
    });
    if (!RunUntil([&] { return connected->has_value(); }, deadline)) {
        // Cancelling stops a pending lookup, and closing the socket aborts an async_connect still
        // in flight.
        resolver->cancel();
        std::error_code ignored;
        socket_.close(ignored);
        return interrupted_ ? "interrupted" : "no connection within " + Seconds(timings_.Connect);
    }
    if (**connected) {
        std::error_code ignored;
        socket_.close(ignored);
        return (*connected)->message();
    }

    // The read is armed before the banner is awaited; from then on, each completed read arms the
    // next one.
    DoRead();
    std::string banner;
    // A close before the banner is reported with the service's rule for which local users it
    // admits.
    if (!NextLine(banner, deadline)) {
        if (interrupted_) return "interrupted";
        // Closed before its banner: the service turned this connection away.
        const std::string why = !closed_ ? "no banner within " + Seconds(timings_.Connect)
                                : banner.empty()
                                    ? closeReason_ + " before its banner: of the local users it serves only root, "
                                                     "its own user and the members of its group (adduser " +
                                          UserHint() + " qelcorvane), each with a few connections"
                                    : closeReason_;
        Close();
        return why;
    }
    // The banner is compared as raw bytes; it is decoded only for the message.
    if (banner != kCommandPortBanner) {
        Close();
        return "this is not the relay's command port (it sent \"" + codepage_.ToUtf8(banner) + "\" instead of \"" +
               std::string(kCommandPortBanner) + "\")";
    }
    return {};
}

void CommandPortClient::Close()
{
    // A second Close does nothing, and the first reason recorded is kept.
    if (!socket_.is_open()) return;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    closed_ = true;
    if (closeReason_.empty()) closeReason_ = "connection closed";
}

void CommandPortClient::DoRead()
{
    // A read of an earlier connection that completes late must not touch this one.
    socket_.async_read_some(asio::buffer(readBuffer_), [this, alive = std::weak_ptr<bool>(alive_),
                                                        attempt = connectAttempt_](std::error_code ec, std::size_t length) {
        if (!alive.expired() && attempt == connectAttempt_) OnRead(ec, length);
    });
}

void CommandPortClient::OnRead(std::error_code ec, std::size_t length)
{
    if (ec) {
        // An aborted read comes from Close, which has already set the state.
        if (ec == asio::error::operation_aborted) return;
        closed_ = true;
        // No read is armed after an error; lines already queued can still be taken, and closed_
        // ends the waits.
        closeReason_ = ec == asio::error::eof ? "the service closed the connection" : ec.message();
        return;
    }
    partial_.append(readBuffer_.data(), length);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = partial_.find('\n', start);
        if (end == std::string::npos) break;
        std::size_t lineEnd = end;
        // Both CR LF and a bare LF end a line, so "ab\r\n" gives "ab".
        if (lineEnd > start && partial_[lineEnd - 1] == '\r') --lineEnd;
        lines_.push_back(partial_.substr(start, lineEnd - start));
        start = end + 1;
    }
    // Bytes after the last LF wait for the next read.
    partial_.erase(0, start);
    // 70000 bytes without an LF are handed on as one line, and the bytes that follow start a new
    // line.
    if (partial_.size() > kLineLimit) {
        lines_.push_back(partial_);
        partial_.clear();
    }
    DoRead();
}

void CommandPortClient::Pause(Clock::time_point until)
{
    // Because the condition never holds, this waits until the given time or an interrupt while
    // reads keep filling lines_.
    RunUntil([] { return false; }, until);
}

bool CommandPortClient::NextLine(std::string& line, Clock::time_point deadline)
{
    // After a close, lines still queued are returned before false.
    if (!RunUntil([this] { return !lines_.empty() || closed_; }, deadline) || lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
}

bool CommandPortClient::Send(std::string bytes, std::string& problem)
{
    auto written = std::make_shared<std::optional<std::error_code>>();
    auto data = std::make_shared<std::string>(std::move(bytes));
    // The handler holds the bytes, so the buffer stays valid if this call gives up before the
    // write completes.
    asio::async_write(socket_, asio::buffer(*data), [data, written](std::error_code ec, std::size_t) { *written = ec; });
    if (!RunUntil([&] { return written->has_value(); }, Clock::now() + timings_.Answer)) {
        problem = interrupted_ ? "interrupted" : "the service takes no commands (nothing sent within " +
                                                     Seconds(timings_.Answer) + ")";
        // A write still pending at the deadline ends the connection.
        Close();
        return false;
    }
    if (**written) {
        problem = (*written)->message();
        // The socket stays open, but Connected() now returns false.
        closed_ = true;
        return false;
    }
    return true;
}

std::string CommandPortClient::Marker(std::uint64_t number) const
{
    return std::string(kMarkerText) + std::to_string(number);
}

CommandPortClient::Reply CommandPortClient::Run(const std::string& command,
                                                const std::function<void(const std::string&)>& onLine)
{
    Reply reply;
    if (!Connected()) {
        reply.Problem = closeReason_.empty() ? "not connected" : closeReason_;
        return reply;
    }
    // Markers count up from 1 across this client's commands, so a late answer to an earlier marker
    // differs from markerAnswer.
    const std::string marker = Marker(nextMarker_++);
    const std::string markerAnswer = std::string(kUnknownCommand) + marker + "]";
    // Only a command that starts with "$SERVERS" after trimming waits for lines past its marker's
    // answer.
    const bool servers = Trimmed(command).starts_with("$SERVERS");
    // Both lines in one write, so the marker is read while the command runs.
    if (!Send(codepage_.FromUtf8(command) + "\r\n" + marker + "\r\n", reply.Problem)) return reply;

    bool markerSeen = false;
    auto deadline = Clock::now() + timings_.Answer;
    for (;;) {
        std::string bytes;
        if (!NextLine(bytes, deadline)) {
            if (interrupted_) {
                reply.Problem = "interrupted";
            } else if (closed_) {
                reply.Problem = closeReason_;
            } else if (!markerSeen) {
                reply.Problem = "no complete answer within " + Seconds(timings_.Answer);
            } else {
                // The list of "$SERVERS" has paused, or never came.
                reply.Complete = true;
            }
            return reply;
        }
        const std::string line = codepage_.ToUtf8(bytes);
        // Treated as a marker's answer only when the marker text starts right after the prefix.
        if (line.starts_with(kUnknownCommand) && line.find(std::string(kMarkerText)) == kUnknownCommand.size()) {
            // The answer to an earlier command's marker that came too late is dropped.
            if (line != markerAnswer) continue;
            markerSeen = true;
            // For "$SERVERS", lines that arrived before the marker's answer complete the reply at
            // once; otherwise the list is awaited for up to Scan.
            if (!servers || !reply.Lines.empty()) {
                reply.Complete = true;
                return reply;
            }
            deadline = Clock::now() + timings_.Scan;
            continue;
        }
        reply.Lines.push_back(line);
        if (onLine) onLine(line);
        // Each list line restarts the quiet period: with Quiet at 500 ms, lines at 0 and 300 ms
        // make the reply complete at 800 ms.
        if (markerSeen) deadline = Clock::now() + timings_.Quiet;
    }
}

}  // namespace qel::tools
