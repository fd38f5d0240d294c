/*
 * Runs a line server in which each accepted client gets an UpstreamSession. Its reads run in a
 * loop and print each complete line with the peer's name, while outgoing lines wait in a
 * per-session queue with one async_write in flight. Every read and write handler holds its session
 * by shared_ptr, so a session lives on until its last handler returns, even after Close has
 * removed it from the server's set. A steady timer, when configured, sends "$TIME" through
 * SendToAll and rearms itself until Stop cancels it. The destructor calls Stop, so sessions are
 * closed and reported while print_ still exists.
 */
#include "tools/UpstreamSimulator.h"

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <deque>
#include <istream>

namespace qel::tools {

using asio::ip::tcp;

// One session of the relay: lines in are reported, lines out wait in a queue
// with one write in flight.
class UpstreamSession : public LineSession<UpstreamSimulator, UpstreamSession> {
public:
    UpstreamSession(tcp::socket socket, UpstreamSimulator& owner)
        : LineSession(std::move(socket), owner), input_(owner.config_.maxLineLength)
    {
    }

    void Start() { DoRead(); }

    void Send(std::string line)
    {
        if (Closed()) return;
        // queuedBytes_ includes the line still being written; a client that would pass the limit
        // is closed and the line is not queued.
        if (queuedBytes_ + line.size() > owner_.config_.maxQueuedBytes) return Close("dropped: not reading");
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
        // Only the first queued line starts a write; OnWrite sends the later ones in turn, so
        // writes never overlap on the socket.
        if (queue_.size() == 1) DoWrite();
    }

private:
    void DoRead()
    {
        asio::async_read_until(socket_, input_, '\n', [self = shared_from_this()](std::error_code ec, std::size_t n) {
            self->OnRead(ec, n);
        });
    }

    void OnRead(std::error_code ec, std::size_t length)
    {
        // A read can complete after Close; it then has nothing left to do.
        if (Closed()) return;
        if (!ec) {
            Report(length);
            return DoRead();
        }
        if (ec == asio::error::not_found)
            return Close("line longer than " + std::to_string(owner_.config_.maxLineLength) + " bytes");
        // Bytes after the last line end still count as a line.
        if (input_.size() > 0) Report(input_.size());
        Close(ec == asio::error::eof ? "closed by client" : ec.message());
    }

    void Report(std::size_t length)
    {
        // length reaches through the newline; bytes read past it stay in the streambuf for the
        // next read.
        std::string line(asio::buffers_begin(input_.data()), asio::buffers_begin(input_.data()) + length);
        input_.consume(length);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        owner_.print_("[" + Peer() + "] " + line);
    }

    void DoWrite()
    {
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](std::error_code ec, std::size_t) { self->OnWrite(ec); });
    }

    void OnWrite(std::error_code ec)
    {
        if (Closed()) return;
        if (ec) return Close(ec.message());
        // The front line stays queued until its write ends, because asio::buffer refers to its
        // storage.
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
        if (!queue_.empty()) DoWrite();
    }

    asio::streambuf input_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
};

UpstreamSimulator::UpstreamSimulator(asio::io_context& io, UpstreamSimulatorConfig config, Printer print)
    : LineServer(io, config.bindAddress, config.port), config_(std::move(config)), print_(std::move(print)),
      timeTimer_(io)
{
}

UpstreamSimulator::~UpstreamSimulator() { Stop(); }

void UpstreamSimulator::Start()
{
    StartAccepting();
    if (config_.timeInterval) DoTime();
}

void UpstreamSimulator::Stop()
{
    timeTimer_.cancel();
    StopServing();
}

std::size_t UpstreamSimulator::SendToAll(std::string_view text)
{
    std::string line = std::string(text) + "\r\n";
    // Counted before sending, because Send may close a session and shrink the set.
    std::size_t count = Sessions().size();
    ForEachSession([&line](UpstreamSession& session) { session.Send(line); });
    return count;
}

void UpstreamSimulator::OnConnected(UpstreamSession& session) { print_("* " + session.Peer() + " connected"); }

void UpstreamSimulator::OnAcceptFailed(std::error_code ec) { print_("* accept failed: " + ec.message()); }

void UpstreamSimulator::OnDisconnected(UpstreamSession& session, std::string_view why)
{
    print_("* " + session.Peer() + " disconnected (" + std::string(why) + ")");
}

void UpstreamSimulator::DoTime()
{
    timeTimer_.expires_after(*config_.timeInterval);
    timeTimer_.async_wait([this, alive = Alive()](std::error_code ec) {
        if (!alive.expired()) OnTime(ec);
    });
}

void UpstreamSimulator::OnTime(std::error_code ec)
{
    // A cancelled wait or a stopped server ends the timer loop.
    if (ec == asio::error::operation_aborted || Stopped()) return;
    SendToAll("$TIME");
    DoTime();
}

}  // namespace qel::tools
