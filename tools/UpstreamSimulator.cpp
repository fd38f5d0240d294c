#include "tools/UpstreamSimulator.h"

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <deque>
#include <istream>

namespace qel::tools {

using asio::ip::tcp;

namespace {

std::string PeerName(const tcp::socket& socket)
{
    std::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return "unknown peer";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

// One session of the relay: lines in are reported, lines out wait in a queue
// with one write in flight.
class UpstreamSimulator::Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, UpstreamSimulator& owner)
        : socket_(std::move(socket)), owner_(owner), peer_(PeerName(socket_)), input_(owner.config_.maxLineLength)
    {
    }

    void Start() { DoRead(); }

    void Send(std::string line)
    {
        if (closed_) return;
        if (queuedBytes_ + line.size() > owner_.config_.maxQueuedBytes) return Close("dropped: not reading");
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
        if (queue_.size() == 1) DoWrite();
    }

    void Close(std::string_view why)
    {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        socket_.close(ignored);
        owner_.print_("* " + peer_ + " disconnected (" + std::string(why) + ")");
        owner_.OnSessionClosed(shared_from_this());
    }

    const std::string& Peer() const { return peer_; }

private:
    void DoRead()
    {
        asio::async_read_until(socket_, input_, '\n', [self = shared_from_this()](std::error_code ec, std::size_t n) {
            self->OnRead(ec, n);
        });
    }

    void OnRead(std::error_code ec, std::size_t length)
    {
        if (closed_) return;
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
        std::string line(asio::buffers_begin(input_.data()), asio::buffers_begin(input_.data()) + length);
        input_.consume(length);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        owner_.print_("[" + peer_ + "] " + line);
    }

    void DoWrite()
    {
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](std::error_code ec, std::size_t) { self->OnWrite(ec); });
    }

    void OnWrite(std::error_code ec)
    {
        if (closed_) return;
        if (ec) return Close(ec.message());
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
        if (!queue_.empty()) DoWrite();
    }

    tcp::socket socket_;
    UpstreamSimulator& owner_;
    std::string peer_;
    asio::streambuf input_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool closed_ = false;
};

UpstreamSimulator::UpstreamSimulator(asio::io_context& io, UpstreamSimulatorConfig config, Printer print)
    : config_(std::move(config)), print_(std::move(print)), acceptor_(io), timeTimer_(io)
{
    tcp::endpoint endpoint(asio::ip::make_address(config_.bindAddress), config_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
}

UpstreamSimulator::~UpstreamSimulator() { Stop(); }

tcp::endpoint UpstreamSimulator::LocalEndpoint() const { return acceptor_.local_endpoint(); }

void UpstreamSimulator::Start()
{
    DoAccept();
    if (config_.timeInterval) DoTime();
}

void UpstreamSimulator::Stop()
{
    if (stopped_) return;
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    timeTimer_.cancel();
    // Close() removes the session from the set: step past it first.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto session = *it++;
        session->Close("server stopped");
    }
}

std::size_t UpstreamSimulator::SendToAll(std::string_view text)
{
    std::string line = std::string(text) + "\r\n";
    std::size_t count = sessions_.size();
    // Send() may drop a client, which removes it from the set: step past it first.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto session = *it++;
        session->Send(line);
    }
    return count;
}

void UpstreamSimulator::DoAccept()
{
    acceptor_.async_accept([this, alive = Alive()](std::error_code ec, tcp::socket socket) {
        if (!alive.expired()) OnAccept(ec, std::move(socket));
    });
}

void UpstreamSimulator::OnAccept(std::error_code ec, tcp::socket socket)
{
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket), *this);
        sessions_.insert(session);
        print_("* " + session->Peer() + " connected");
        session->Start();
    } else {
        print_("* accept failed: " + ec.message());
    }
    DoAccept();
}

void UpstreamSimulator::OnSessionClosed(const std::shared_ptr<Session>& session) { sessions_.erase(session); }

void UpstreamSimulator::DoTime()
{
    timeTimer_.expires_after(*config_.timeInterval);
    timeTimer_.async_wait([this, alive = Alive()](std::error_code ec) {
        if (!alive.expired()) OnTime(ec);
    });
}

void UpstreamSimulator::OnTime(std::error_code ec)
{
    if (ec == asio::error::operation_aborted || stopped_) return;
    SendToAll("$TIME");
    DoTime();
}

}  // namespace qel::tools
