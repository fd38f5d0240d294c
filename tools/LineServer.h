#pragma once
// What the simulators share: a TCP server that owns the sessions it accepts.
//
// Owner derives from LineServer<Owner, Session>, makes it a friend and gives it
//   void OnConnected(Session& session);        after a session has started
//   void OnAcceptFailed(std::error_code ec);
//   void OnDisconnected(Session& session, std::string_view why);
// Session derives from LineSession<Owner, Session>, is made as
// Session(asio::ip::tcp::socket, Owner&) and has Start().

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qel::tools {

// "address:port" of the socket's peer, for reports.
std::string PeerName(const asio::ip::tcp::socket& socket);

// One accepted connection: its socket, its peer's name and a close that happens
// once and leaves the server with one session less.
template <class Owner, class Session>
class LineSession : public std::enable_shared_from_this<Session> {
public:
    const std::string& Peer() const { return peer_; }

    // Later calls do nothing, so every failing step may simply close.
    void Close(std::string_view why)
    {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        socket_.close(ignored);
        owner_.SessionClosed(this->shared_from_this(), why);
    }

protected:
    LineSession(asio::ip::tcp::socket socket, Owner& owner)
        : socket_(std::move(socket)), owner_(owner), peer_(PeerName(socket_))
    {
    }
    ~LineSession() = default;

    // A completion that comes after the close has nothing left to do.
    bool Closed() const { return closed_; }

    asio::ip::tcp::socket socket_;
    Owner& owner_;

private:
    std::string peer_;
    bool closed_ = false;
};

template <class Owner, class Session>
class LineServer {
public:
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }

protected:
    // Binds and listens at once; throws std::system_error when that fails.
    LineServer(asio::io_context& io, const std::string& bindAddress, std::uint16_t port) : acceptor_(io)
    {
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address(bindAddress), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }
    ~LineServer() = default;

    void StartAccepting() { DoAccept(); }

    // Stops accepting and closes every session; later calls do nothing.
    void StopServing()
    {
        if (stopped_) return;
        stopped_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        ForEachSession([](Session& session) { session.Close("server stopped"); });
    }

    bool Stopped() const { return stopped_; }

    // Handlers hold this weakly, so none of them runs once the server is gone.
    std::weak_ptr<void> Alive() const { return alive_; }

    const std::set<std::shared_ptr<Session>>& Sessions() const { return sessions_; }

    // f may close the session, which removes it from the set: step past it first.
    template <class F>
    void ForEachSession(F f)
    {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto session = *it++;
            f(*session);
        }
    }

private:
    friend class LineSession<Owner, Session>;

    void DoAccept()
    {
        acceptor_.async_accept([this, alive = Alive()](std::error_code ec, asio::ip::tcp::socket socket) {
            if (!alive.expired()) OnAccept(ec, std::move(socket));
        });
    }

    void OnAccept(std::error_code ec, asio::ip::tcp::socket socket)
    {
        if (ec == asio::error::operation_aborted || stopped_) return;
        auto& owner = static_cast<Owner&>(*this);
        if (!ec) {
            auto session = std::make_shared<Session>(std::move(socket), owner);
            sessions_.insert(session);
            session->Start();
            owner.OnConnected(*session);
        } else {
            owner.OnAcceptFailed(ec);
        }
        DoAccept();
    }

    void SessionClosed(const std::shared_ptr<Session>& session, std::string_view why)
    {
        static_cast<Owner&>(*this).OnDisconnected(*session, why);
        sessions_.erase(session);
    }

    asio::ip::tcp::acceptor acceptor_;
    std::set<std::shared_ptr<Session>> sessions_;
    bool stopped_ = false;
    std::shared_ptr<void> alive_ = std::make_shared<char>();
};

}  // namespace qel::tools
