// TWSocketServer: a listening socket and the list of the clients it accepted.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <strings.h>

#include "platform/net/WSocketImpl.h"

namespace qel::net {

namespace {

// After an accept error such as EMFILE: wait instead of retrying hot.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

bool IsLoopback(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

// The network a peer address counts for: its first 3 bytes (IPv4 /24) or
// its first 8 (IPv6 /64).
std::string NetworkOf(const std::string& peerAddr)
{
    std::error_code ec;
    const auto address = asio::ip::make_address(peerAddr, ec);
    if (ec) return peerAddr;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.begin() + 3);
    }
    const auto bytes = address.to_v6().to_bytes();
    return "v6" + std::string(bytes.begin(), bytes.begin() + 8);
}

}  // namespace

// One listening session; a fresh one per Listen(), like TWSocket::Impl.
struct TWSocketServer::Impl : std::enable_shared_from_this<TWSocketServer::Impl> {
    explicit Impl(asio::io_context& ctx) : acceptor(ctx), retry(ctx) {}

    void DoAccept();
    void OnAccepted(const std::error_code& ec, asio::ip::tcp::socket peer);
    void Detach();

    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    TWSocketServer* owner = nullptr;
};

void TWSocketServer::Impl::DoAccept()
{
    acceptor.async_accept([self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::socket peer) {
        self->OnAccepted(ec, std::move(peer));
    });
}

void TWSocketServer::Impl::OnAccepted(const std::error_code& ec, asio::ip::tcp::socket peer)
{
    if (owner == nullptr) return;
    if (ec) {
        owner->lastError_ = owner->Label() + ": accept failed: " + ec.message();
        if (ec == asio::error::connection_aborted) {
            DoAccept();
            return;
        }
        // Out of descriptors or memory: the pending connection stays in the
        // backlog, so accepting at once would fail again and spin the loop.
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([self = shared_from_this()](const std::error_code& error) {
            if (!error && self->owner != nullptr) self->DoAccept();
        });
        return;
    }
    std::error_code peerError;
    const auto remote = peer.remote_endpoint(peerError);
    if (!peerError) {
        std::error_code ignored;
        peer.set_option(asio::ip::tcp::no_delay(true), ignored);
        const std::string peerAddr = AddressText(remote.address());
        if (const auto why = owner->Refusal(peerAddr, IsLoopback(remote.address()))) {
            // Closed at once, before it costs more than its descriptor.
            peer.close(ignored);
            owner->Refused(peerAddr, std::to_string(remote.port()), *why);
        } else {
            owner->Accepted(std::make_unique<TWSocket::Impl>(std::move(peer), owner->loop_.Queues()), peerAddr,
                            std::to_string(remote.port()));
        }
    }
    // else the peer left before we looked: nothing to hand over.
    if (owner != nullptr) DoAccept();
}

void TWSocketServer::Impl::Detach()
{
    owner = nullptr;
    std::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
}

TWSocketServer::TWSocketServer(EventLoop& loop, std::string name) : TWSocketBase(loop, std::move(name)) {}

TWSocketServer::~TWSocketServer()
{
    if (impl_) impl_->Detach();
    // Clients die silently with their server: no events for a dying object.
    clients_.clear();
}

void TWSocketServer::Listen()
{
    const std::string where = Label() + ": cannot listen on " + addr_ + ":" + port_;
    if (state_ == wsListening) {
        RaiseError(where + ": already listening");
        return;
    }
    asio::ip::address address;
    if (strcasecmp(addr_.c_str(), "localhost") == 0) {
        address = asio::ip::address_v4::loopback();
    } else {
        std::error_code ec;
        address = asio::ip::make_address(addr_, ec);
        if (ec) {
            RaiseError(where + ": not an IP address");
            return;
        }
    }
    std::uint16_t port = 0;
    if (port_ != "0") {
        try {
            port = ParsePort(port_);
        } catch (const ESocketException& e) {
            RaiseError(where + ": " + e.what());
            return;
        }
    }
    auto impl = std::make_shared<Impl>(loop_.Context());
    const asio::ip::tcp::endpoint endpoint(address, port);
    std::error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        RaiseError(where + ": " + ec.message());
        return;
    }
    boundPort_ = std::to_string(impl->acceptor.local_endpoint(ec).port());
    impl->owner = this;
    impl_ = impl;
    ChangeState(wsListening);
    if (impl->owner != nullptr) impl->DoAccept();
}

void TWSocketServer::Close()
{
    if (impl_) {
        impl_->Detach();
        impl_.reset();
    }
    boundPort_.clear();
    ChangeState(wsClosed);
}

void TWSocketServer::DisconnectAll()
{
    // Closing only marks clients; the list shrinks later, in ScheduleFree.
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i]->Close();
}

// The client joins the list before OnClientConnect, so the handler can find
// it there; the banner goes out before reading starts, so it always comes
// first and the handlers set in OnClientConnect see every line.
void TWSocketServer::Accepted(std::unique_ptr<TWSocket::Impl> conn, std::string peerAddr, std::string peerPort)
{
    auto owned = std::make_unique<TWSocketClient>(loop_, *this);
    TWSocketClient& client = *owned;
    client.LineLimit = ClientLineLimit;
    client.LineText = ClientLineText;
    client.SendBufferLimit = ClientSendBufferLimit;
    clients_.push_back(std::move(owned));
    client.Adopt(std::move(conn), std::move(peerAddr), std::move(peerPort));

    const std::weak_ptr<bool> alive = alive_;
    TWSocket& socket = client;
    // An exception here is the connection's: it aborts the client, not the server.
    if (OnClientConnect) socket.Guard([&] { OnClientConnect(*this, client, 0); });
    if (alive.expired() || client.State() != wsConnected) return;
    if (!Banner.empty()) client.Send(Banner + "\r\n");
    client.StartReading();
}

std::optional<TRefusal> TWSocketServer::Refusal(const std::string& peerAddr, bool loopback) const
{
    const bool perNetwork = !loopback && MaxClientsPerNetwork > 0;
    const std::string network = perNetwork ? NetworkOf(peerAddr) : std::string();
    int held = 0;
    int fromPeer = 0;
    int fromNetwork = 0;
    for (const auto& client : clients_) {
        if (client->State() == wsClosed) continue;
        ++held;
        if (client->peerAddr_ == peerAddr) ++fromPeer;
        if (perNetwork && NetworkOf(client->peerAddr_) == network) ++fromNetwork;
    }
    if (held >= (loopback ? MaxClients : MaxClients - LoopbackReserve)) return TRefusal::ServerFull;
    if (!loopback && MaxClientsPerPeer > 0 && fromPeer >= MaxClientsPerPeer) return TRefusal::PeerFull;
    if (perNetwork && fromNetwork >= MaxClientsPerNetwork) return TRefusal::NetworkFull;
    return std::nullopt;
}

void TWSocketServer::Refused(const std::string& peerAddr, const std::string& peerPort, TRefusal why)
{
    lastError_ = Label() + ": " + RefusalText(why, peerAddr) + " already, " + peerAddr + ":" + peerPort + " closed";
    if (OnClientRefused) Guard([&] { OnClientRefused(*this, peerAddr, peerPort, why); });
}

std::string TWSocketServer::RefusalText(TRefusal why, const std::string& peerAddr) const
{
    switch (why) {
    case TRefusal::PeerFull:
        return std::to_string(MaxClientsPerPeer) + " clients from " + peerAddr;
    case TRefusal::NetworkFull:
        return std::to_string(MaxClientsPerNetwork) + " clients from the network of " + peerAddr;
    case TRefusal::ServerFull:
        break;
    }
    return std::to_string(MaxClients) + " clients";
}

void TWSocketServer::ClientClosed(TWSocketClient& client, int error)
{
    const std::weak_ptr<bool> alive = alive_;
    TWSocket& socket = client;
    if (OnClientDisconnect) socket.Guard([&] { OnClientDisconnect(*this, client, error); });
    if (!alive.expired()) ScheduleFree();
}

// Closed clients are freed from the loop, never inside one of their handlers
// (and the list a handler is walking keeps its indexes until then).
void TWSocketServer::ScheduleFree()
{
    if (freeScheduled_) return;
    freeScheduled_ = true;
    asio::post(loop_.Context(), [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        freeScheduled_ = false;
        std::erase_if(clients_, [](const auto& c) { return c->State() == wsClosed; });
    });
}

TWSocketClient::TWSocketClient(EventLoop& loop, TWSocketServer& server) : TWSocket(loop), server_(server) {}

void TWSocketClient::SessionEnded(int error) { server_.ClientClosed(*this, error); }

}  // namespace qel::net
