#pragma once
// Internal to platform/net: what the client and server halves share.

#include <asio/ip/tcp.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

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

// One TCP connection of a TWSocket. A TWSocket gets a fresh Impl for every
// connection, so completions of an earlier connection find owner == nullptr
// and do nothing; the Impl lives on (held by those completions) until the
// last of them has run.
struct TWSocket::Impl : std::enable_shared_from_this<TWSocket::Impl> {
    explicit Impl(asio::io_context& ctx) : socket(ctx), resolver(ctx) {}
    explicit Impl(asio::ip::tcp::socket&& accepted)
        : socket(std::move(accepted)), resolver(socket.get_executor()) {}

    // Resolves (unless host is an IP literal) and connects.
    void DoConnect(const std::string& host, std::uint16_t port);
    void OnResolved(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results);
    void OnConnected(const std::error_code& ec);
    void ConnectFailed(const std::error_code& ec, const std::string& what, bool raise);

    void DoRead();
    void OnRead(const std::error_code& ec, std::size_t n);
    // Hands the pending bytes to OnDataAvailable; stops when the socket closes.
    void Deliver();
    void Emit(std::string_view bytes);

    std::size_t WriteNow(std::string_view bytes, std::string_view tail);
    void DoWrite();
    void OnWritten(const std::error_code& ec);

    // Cuts the connection off from its socket object; completions still
    // queued will find no owner.
    void Detach();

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
    std::size_t readSize = kFirstRead;
    std::size_t roomSize = 0;  // what the read in flight may fill
    std::string queued;   // waiting for the write in flight to finish
    std::string writing;  // handed to the write in flight
    bool writeInFlight = false;
};

}  // namespace qel::net
