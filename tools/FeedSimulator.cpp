#include "tools/FeedSimulator.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <iostream>

namespace qel::tools {

using asio::ip::tcp;

namespace {

// Below this many queued bytes a client may take more lines when sending
// as fast as possible.
constexpr std::size_t kLowWater = 64 * 1024;
// At most this many lines in one go, so that accepting and reading still run.
constexpr std::uint64_t kBatch = 256;

}  // namespace

std::string GeneratedLine(std::uint64_t n)
{
    char text[96];
    if (n % 5 == 1) {
        std::uint64_t clock = n / 5;
        std::snprintf(text, sizeof text, "$F,%llu,%02llu:%02llu:%02llu,Green\r\n", static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(clock / 3600 % 24),
                      static_cast<unsigned long long>(clock / 60 % 60), static_cast<unsigned long long>(clock % 60));
    } else {
        unsigned car = static_cast<unsigned>(n % 23) + 1;
        unsigned lap = static_cast<unsigned>(n / 23) + 1;
        unsigned millis = 83000 + static_cast<unsigned>(n * 7919 % 4000);
        std::snprintf(text, sizeof text, "$L,%llu,%u,%u,%u:%02u.%03u\r\n", static_cast<unsigned long long>(n), car,
                      lap, millis / 60000, millis / 1000 % 60, millis % 1000);
    }
    return text;
}

std::vector<std::string> FileLines(std::string_view content, bool raw)
{
    std::vector<std::string> lines;
    while (!content.empty()) {
        std::size_t lf = content.find('\n');
        std::size_t length = lf == std::string_view::npos ? content.size() : lf + 1;
        std::string_view piece = content.substr(0, length);
        content.remove_prefix(length);
        if (raw) {
            lines.emplace_back(piece);
            continue;
        }
        if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        lines.push_back(std::string(piece) + "\r\n");
    }
    return lines;
}

// One connected client. It reads only to notice the close; everything it is
// sent waits in a queue with one write in flight.
class FeedSession : public LineSession<FeedSimulator, FeedSession> {
public:
    FeedSession(tcp::socket socket, FeedSimulator& owner) : LineSession(std::move(socket), owner) {}

    void Start() { DoRead(); }

    // Queues a line; drops the client when it is too far behind.
    void Send(const std::string& line)
    {
        if (Closed()) return;
        if (queuedBytes_ + line.size() > owner_.config_.maxQueuedBytes) {
            Close("dropped: not reading");
            return;
        }
        queue_.push_back(line);
        queuedBytes_ += line.size();
        if (writing_.empty()) DoWrite();
    }

    std::size_t QueuedBytes() const { return queuedBytes_; }
    std::uint64_t LinesSent() const { return linesSent_; }

private:
    void DoRead()
    {
        socket_.async_read_some(asio::buffer(readBuffer_),
                                [self = shared_from_this()](std::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(std::error_code ec)
    {
        if (Closed()) return;
        if (ec == asio::error::eof) return Close("closed by client");
        if (ec) return Close(ec.message());
        DoRead();  // what a client sends is of no interest
    }

    // Writes everything queued so far in one go.
    void DoWrite()
    {
        writing_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(writing_.size());
        for (const auto& line : writing_) buffers.push_back(asio::buffer(line));
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](std::error_code ec, std::size_t) { self->OnWrite(ec); });
    }

    void OnWrite(std::error_code ec)
    {
        if (Closed()) return;
        if (ec) return Close(ec.message());
        linesSent_ += writing_.size();
        for (const auto& line : writing_) queuedBytes_ -= line.size();
        writing_.clear();
        if (!queue_.empty()) DoWrite();
        owner_.OnSessionDrained();
    }

    std::array<char, 512> readBuffer_{};
    std::deque<std::string> queue_;
    std::vector<std::string> writing_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t linesSent_ = 0;
};

FeedSimulator::FeedSimulator(asio::io_context& io, FeedSimulatorConfig config)
    : LineServer(io, config.bindAddress, config.port), io_(io), config_(std::move(config)), timer_(io)
{
}

FeedSimulator::~FeedSimulator() { Stop(); }

void FeedSimulator::Start() { StartAccepting(); }

void FeedSimulator::Stop()
{
    timer_.cancel();
    StopServing();
}

void FeedSimulator::OnConnected(FeedSession& session)
{
    if (config_.verbose) std::cerr << "client " << session.Peer() << " connected" << std::endl;
    if (config_.rate > 0)
        StartPacing();
    else
        SchedulePump();
}

void FeedSimulator::OnAcceptFailed(std::error_code ec)
{
    if (config_.verbose) std::cerr << "accept failed: " << ec.message() << std::endl;
}

void FeedSimulator::OnDisconnected(FeedSession& session, std::string_view why)
{
    if (config_.verbose)
        std::cerr << "client " << session.Peer() << " disconnected (" << why << ") after " << session.LinesSent()
                  << " lines" << std::endl;
}

void FeedSimulator::OnSessionDrained()
{
    if (config_.rate <= 0) SchedulePump();
}

bool FeedSimulator::Exhausted() const
{
    if (config_.count && sent_ >= *config_.count) return true;
    return !config_.loop && nextIndex_ >= config_.lines.size();
}

std::string FeedSimulator::NextLine()
{
    ++sent_;
    if (config_.lines.empty()) return GeneratedLine(sent_);
    const std::string& line = config_.lines[nextIndex_ % config_.lines.size()];
    ++nextIndex_;
    return line;
}

void FeedSimulator::Broadcast(const std::string& line)
{
    ForEachSession([&line](FeedSession& session) { session.Send(line); });
    if (Exhausted() && config_.verbose) std::cerr << "all " << sent_ << " lines sent" << std::endl;
}

void FeedSimulator::StartPacing()
{
    if (pacing_) return;
    pacing_ = true;
    paceStart_ = std::chrono::steady_clock::now();
    pacedSinceStart_ = 0;
    DoTick();
}

/*
 * Runs when pacing starts and on every timer tick. The lines due are worked out
 * from the time since pacing started, so a slow tick catches up instead of
 * lowering the rate. Pacing ends when the last client has gone; the next client
 * starts it afresh.
 */
void FeedSimulator::DoTick()
{
    if (Sessions().empty() || Stopped()) {
        pacing_ = false;
        return;
    }
    using Seconds = std::chrono::duration<double>;
    double elapsed = std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now() - paceStart_).count();
    auto due = static_cast<std::uint64_t>(elapsed * config_.rate) + 1;
    std::uint64_t sentNow = 0;
    while (pacedSinceStart_ < due && sentNow < 100 * kBatch && !Exhausted() && !Sessions().empty()) {
        Broadcast(NextLine());
        ++pacedSinceStart_;
        ++sentNow;
    }
    if (Exhausted()) {
        pacing_ = false;
        return;
    }
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(1.0 / config_.rate));
    timer_.expires_after(std::clamp(period, std::chrono::steady_clock::duration(std::chrono::milliseconds(1)),
                                    std::chrono::steady_clock::duration(std::chrono::milliseconds(100))));
    timer_.async_wait([this, alive = Alive()](std::error_code ec) {
        if (!alive.expired()) OnTick(ec);
    });
}

void FeedSimulator::OnTick(std::error_code ec)
{
    if (ec == asio::error::operation_aborted) return;
    DoTick();
}

void FeedSimulator::SchedulePump()
{
    if (pumpScheduled_ || Stopped()) return;
    pumpScheduled_ = true;
    asio::post(io_, [this, alive = Alive()] {
        if (!alive.expired()) OnPump();
    });
}

// Sends a batch while some client has room; clients that have none wait, and
// one that stays behind for good is dropped by its queue limit.
void FeedSimulator::OnPump()
{
    pumpScheduled_ = false;
    if (Stopped()) return;
    std::uint64_t sentNow = 0;
    while (sentNow < kBatch && !Exhausted() && SomeClientHasRoom()) {
        Broadcast(NextLine());
        ++sentNow;
    }
    if (sentNow == kBatch) SchedulePump();
}

bool FeedSimulator::SomeClientHasRoom() const
{
    return std::any_of(Sessions().begin(), Sessions().end(),
                       [](const auto& session) { return session->QueuedBytes() < kLowWater; });
}

}  // namespace qel::tools
