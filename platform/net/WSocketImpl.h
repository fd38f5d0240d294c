#pragma once
// Internal to platform/net: what the client and server halves share.

#include <asio/ip/tcp.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/LineBuffer.h"
#include "platform/net/WSocket.h"

namespace qel::net {

// Runs one event handler. The weak flag is taken first because a handler may
// destroy its own socket; after that nothing of the object is touched.
template <typename Fn>
void TWSocketBase::Guard(Fn&& fn)
{
    const std::weak_ptr<bool> alive = alive_;
    try {
        fn();
    } catch (const std::exception& e) {
        if (!alive.expired()) BackgroundException(e, alive);
    } catch (...) {
        if (!alive.expired()) BackgroundException(std::runtime_error("unknown exception"), alive);
    }
}

// Hands an error to the application's handler; never throws.
void ReportApplicationError(const std::string& where, const std::exception& e);

// "::ffff:1.2.3.4" (an IPv4 peer on an IPv6 socket) reads as "1.2.3.4".
std::string AddressText(const asio::ip::address& address);

// The memory that the connections of one loop hold for slow peers, and which
// connections hold it (few at a time: a peer that keeps up holds nothing).
class OutputQueues {
public:
    std::size_t Budget = 64 * 1024 * 1024;
    std::size_t Total = 0;
    std::vector<TWSocket::Impl*> Holders;
    // Connections waiting for input after a burst, and what starts the
    // loop's sweep that gives their read buffers back (EventLoop).
    std::vector<TWSocket::Impl*> IdleReaders;
    std::function<void()> StartSweep;
};

// Where a stream of UTF-8 text stands between characters: the continuation
// bytes still due, and the range the next one must lie in.
struct Utf8Position {
    // False when byte cannot stand here in well-formed UTF-8, or completes a
    // C1 control (U+0080..U+009F); ASCII is left to the byte flags.
    bool Next(unsigned char byte);

    int due = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

// One TCP connection of a TWSocket. A TWSocket gets a fresh Impl for every
// connection, so completions of an earlier connection find owner == nullptr
// and do nothing; the Impl lives on (held by those completions) until the
// last of them has run.
struct TWSocket::Impl : std::enable_shared_from_this<TWSocket::Impl> {
    Impl(asio::io_context& ctx, OutputQueues& loopQueues) : socket(ctx), resolver(ctx), queues(loopQueues) {}
    Impl(asio::ip::tcp::socket&& peer, OutputQueues& loopQueues)
        : socket(std::move(peer)), resolver(socket.get_executor()), queues(loopQueues), accepted(true)
    {
    }
    ~Impl()
    {
        Count(0);
        std::erase(queues.IdleReaders, this);
    }

    // Resolves (unless host is an IP literal) and connects.
    void DoConnect(const std::string& host, std::uint16_t port);
    void OnResolved(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results);
    void OnConnected(const std::error_code& ec);
    void ConnectFailed(const std::error_code& ec, const std::string& what, bool raise);

    // The line buffer's room for the next read, of the current read size.
    std::span<char> Room();
    void DoRead();
    void ReadNow();
    void DoWaitRead();
    // Joins (or leaves) the loop's list of connections waiting after a burst.
    void Idle(bool waiting);
    void OnRead(const std::error_code& ec, std::size_t n);
    // True, and the connection closed, when the last n bytes read hold a
    // byte that the owner's LineText does not allow where it stands.
    bool RefuseForeignByte(std::size_t n);
    // Hands the pending bytes to OnDataAvailable, at most kLinesPerTurn lines
    // in one turn of the loop; stops when the socket closes. False when the
    // rest waits for a later turn (DeliverLater), and the next read with it.
    bool Deliver();
    void DeliverLater();
    // The next read, once every line of the last one is delivered.
    void ReadAgain();
    // Gives back the read buffer of a connection that waits after a burst,
    // keeping only its pending bytes (the loop's sweep).
    void ReleaseInput();
    void Dropped(TLineDrop why, std::size_t bytes);
    void Emit(std::string_view bytes);

    std::size_t WriteNow(std::string_view bytes, std::string_view tail);
    void DoWrite();
    void OnWritten(const std::error_code& ec);

    // Cuts the connection off from its socket object; completions still
    // queued will find no owner.
    void Detach();

    // Keeps the loop's account of this connection's send buffers right (their
    // capacity: that is the memory they take).
    void Count(std::size_t bytes);
    // A write in flight keeps its buffer until it completes, also once the
    // connection has been dropped.
    void Recount() { Count(queued.capacity() + writing.capacity()); }
    std::size_t Behind() const { return queued.size() + writing.size(); }
    // Gives back the (empty) buffers of a connection that has caught up.
    void ReleaseIdle();
    // Drops accepted connections, furthest behind first, until adding bytes
    // to this one keeps the loop within its budget. False when this one is
    // the furthest behind (the caller drops it).
    bool MakeRoom(std::size_t bytes);

    asio::ip::tcp::socket socket;
    asio::ip::tcp::resolver resolver;
    TWSocket* owner = nullptr;
    std::string host;
    std::uint16_t port = 0;
    LineBuffer input;
    // Reads start small and double while each one fills its room: a quiet
    // connection keeps a small buffer, a busy feed is taken in few, large
    // reads (fewer wake-ups, and fewer sends for whoever passes it on).
    static constexpr std::size_t kFirstRead = 16 * 1024;
    static constexpr std::size_t kLargestRead = 256 * 1024;
    static constexpr int kSmallReadsToShrink = 64;
    // Lines of one read delivered before other connections get a turn: a
    // read full of commands cannot hold the loop up.
    static constexpr int kLinesPerTurn = 16;
    std::size_t readSize = kFirstRead;
    int smallReads = 0;  // in a row, each filling less than a quarter of its room
    std::size_t roomSize = 0;  // what the read in flight may fill
    bool swept = false;        // waiting since the loop's last sweep
    bool shortRead = false;    // the last read did not fill its room
    Utf8Position utf8;         // where the bytes read so far leave a character
    std::string queued;   // waiting for the write in flight to finish
    std::string writing;  // handed to the write in flight
    bool writeInFlight = false;
    OutputQueues& queues;
    std::size_t counted = 0;  // this connection's share of queues.Total
    const bool accepted = false;  // by a server: may be dropped for the budget
};

}  // namespace qel::net
