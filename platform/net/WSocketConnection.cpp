// TWSocket: one TCP connection, made outward by Connect() or handed over by a
// server; line framing on the way in, a bounded queue on the way out.
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/Utf8.h"
#include "platform/net/WSocketImpl.h"

namespace qel::net {

namespace {

int ErrorNumber(const std::error_code& ec) { return ec.value() != 0 ? ec.value() : -1; }

}  // namespace

TWSocket::TWSocket(EventLoop& loop, std::string name) : TWSocketBase(loop, std::move(name)) {}

TWSocket::~TWSocket()
{
    if (impl_) impl_->Detach();
}

void TWSocket::Connect()
{
    if (state_ != wsClosed) {
        RaiseError(Label() + ": cannot connect while " + SocketStateName(state_));
        return;
    }
    if (addr_.empty()) {
        RaiseError(Label() + ": cannot connect: no address");
        return;
    }
    std::uint16_t port = 0;
    try {
        port = ParsePort(port_);
    } catch (const ESocketException& e) {
        RaiseError(Label() + ": cannot connect to " + addr_ + ": " + e.what());
        return;
    }
    auto impl = std::make_shared<Impl>(loop_.Context(), loop_.Queues());
    impl->owner = this;
    impl_ = impl;
    ChangeState(wsConnecting);
    if (impl->owner != nullptr) impl->DoConnect(addr_, port);
}

void TWSocket::Close() { CloseSession(0, {}); }

void TWSocket::Abort() { Close(); }

void TWSocket::CloseDelayed()
{
    // Tied to this connection: a later connection is not closed by it.
    asio::post(loop_.Context(), [conn = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = conn.lock(); impl && impl->owner != nullptr) impl->owner->Close();
    });
}

void TWSocket::CloseSession(int error, const std::string& reason)
{
    if (state_ == wsClosed && !impl_) return;
    if (!reason.empty()) lastError_ = reason;
    const bool established = state_ == wsConnected;
    if (impl_) {
        impl_->Detach();
        impl_.reset();
    }
    const std::weak_ptr<bool> alive = alive_;
    ChangeState(wsClosed);
    if (!established || alive.expired()) return;
    if (OnSessionClosed) Guard([&] { OnSessionClosed(*this, error); });
    if (!alive.expired()) SessionEnded(error);
}

int TWSocket::Send(std::string_view bytes) { return Queue(bytes, {}); }

int TWSocket::SendLine(std::string_view text) { return Queue(text, LineEnd); }

// Appends to the send queue (two parts, so a line needs no temporary).
int TWSocket::Queue(std::string_view bytes, std::string_view tail)
{
    if (state_ != wsConnected || !impl_) return -1;
    const std::size_t size = bytes.size() + tail.size();
    if (BufferedBytes() + size > SendBufferLimit) {
        CloseSession(ENOBUFS, Label() + ": send buffer limit of " + std::to_string(SendBufferLimit) +
                                  " bytes exceeded, the peer does not read");
        return -1;
    }
    if (size == 0) return 0;
    if (!WithinBudget(size)) return -1;
    if (!impl_->writeInFlight) {
        // Nothing is waiting, so the kernel may take the bytes now; only what
        // it cannot take is copied into the queue.
        const std::size_t done = impl_->WriteNow(bytes, tail);
        const std::size_t fromBytes = std::min(done, bytes.size());
        bytes.remove_prefix(fromBytes);
        tail.remove_prefix(done - fromBytes);
    }
    if (!bytes.empty() || !tail.empty()) {
        impl_->queued.append(bytes).append(tail);
        impl_->Recount();
        // The queue may have grown by more than the bytes.
        if (!WithinBudget(0)) return -1;
        if (!impl_->writeInFlight) impl_->DoWrite();
    }
    return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
}

// Makes room in the loop's output budget for bytes more, dropping the
// accepted connections furthest behind; false when this one was dropped.
bool TWSocket::WithinBudget(std::size_t bytes)
{
    OutputQueues& queues = impl_->queues;
    if (queues.Total + bytes <= queues.Budget) return true;
    if (!impl_->MakeRoom(bytes)) {
        DropForBudget();
        return false;
    }
    // Dropping others ran their handlers, which may have closed this one.
    return state_ == wsConnected && impl_;
}

void TWSocket::DropForBudget()
{
    CloseSession(ENOBUFS, Label() + ": dropped: it was furthest behind when all connections together reached " +
                              "the output budget of " + std::to_string(impl_->queues.Budget) + " bytes");
}

std::string_view TWSocket::TakeReceivedLines()
{
    // Only a whole line is joined by the ones after it.
    if (!impl_ || !LineMode || LineEnd.empty() || !current_.ends_with(LineEnd)) return current_;
    const std::string_view more = impl_->input.TakeLines(LineEnd, LineLimit);
    // The buffer hands out consecutive bytes: the lines follow the current one.
    if (!more.empty()) current_ = std::string_view(current_.data(), current_.size() + more.size());
    return current_;
}

std::size_t TWSocket::BufferedBytes() const { return impl_ ? impl_->queued.size() + impl_->writing.size() : 0; }

std::size_t TWSocket::ReadBufferBytes() const { return impl_ ? impl_->input.Capacity() : 0; }

std::string TWSocket::GetPeerAddr() const { return state_ == wsConnected ? peerAddr_ : "error"; }
std::string TWSocket::GetPeerPort() const { return state_ == wsConnected ? peerPort_ : "error"; }

void TWSocket::Adopt(std::unique_ptr<Impl> impl, std::string peerAddr, std::string peerPort)
{
    if (impl_) impl_->Detach();
    impl_ = std::shared_ptr<Impl>(std::move(impl));
    impl_->owner = this;
    peerAddr_ = std::move(peerAddr);
    peerPort_ = std::move(peerPort);
    ChangeState(wsConnected);
}

void TWSocket::StartReading()
{
    if (impl_ && state_ == wsConnected) impl_->DoRead();
}

// ---- TWSocket::Impl: connecting -------------------------------------------

void TWSocket::Impl::DoConnect(const std::string& hostName, std::uint16_t portNumber)
{
    host = hostName;
    port = portNumber;
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        socket.async_connect({address, port}, [self = shared_from_this()](const std::error_code& error) {
            self->OnConnected(error);
        });
        return;
    }
    // No address_configured flag: in a namespace with loopback only it would
    // refuse "localhost".
    resolver.async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                           [self = shared_from_this()](const std::error_code& error,
                                                       const asio::ip::tcp::resolver::results_type& results) {
                               self->OnResolved(error, results);
                           });
}

void TWSocket::Impl::OnResolved(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results)
{
    if (owner == nullptr) return;
    if (ec || results.empty()) {
        ConnectFailed(ec ? ec : asio::error::host_not_found, "cannot resolve " + host, true);
        return;
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    std::stable_partition(endpoints.begin(), endpoints.end(), [](const auto& ep) { return ep.address().is_v4(); });
    asio::async_connect(socket, endpoints,
                        [self = shared_from_this()](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                            self->OnConnected(error);
                        });
}

void TWSocket::Impl::OnConnected(const std::error_code& ec)
{
    if (owner == nullptr) return;
    if (ec) {
        ConnectFailed(ec, "cannot connect to " + host + ":" + std::to_string(port), false);
        return;
    }
    TWSocket* s = owner;
    std::error_code ignored;
    // Lines are small and must not wait for more to come.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    s->peerAddr_ = ignored ? std::string("error") : AddressText(peer.address());
    s->peerPort_ = ignored ? std::string("error") : std::to_string(peer.port());
    s->ChangeState(wsConnected);
    if (owner == nullptr) return;
    if (s->OnSessionConnected) s->Guard([s] { s->OnSessionConnected(*s, 0); });
    if (owner != nullptr) DoRead();
}

// The attempt is over: OnError (for a name that did not resolve), then
// OnSessionConnected with the error, then wsClosed. A handler that closes
// the socket ends the sequence.
void TWSocket::Impl::ConnectFailed(const std::error_code& ec, const std::string& what, bool raise)
{
    TWSocket* s = owner;
    s->lastError_ = s->Label() + ": " + what + ": " + ec.message();
    if (raise && s->OnError) s->Guard([s] { s->OnError(*s); });
    if (owner == nullptr) return;
    const int error = ErrorNumber(ec);
    if (s->OnSessionConnected) s->Guard([s, error] { s->OnSessionConnected(*s, error); });
    if (owner == nullptr) return;
    Detach();
    s->impl_.reset();
    s->ChangeState(wsClosed);
}

void TWSocket::Impl::Detach()
{
    owner = nullptr;
    std::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    // Nothing more will be sent: the queue is given back now (the buffer of
    // a write in flight when the aborted write completes).
    std::string().swap(queued);
    Recount();
}

void TWSocket::Impl::Count(std::size_t bytes)
{
    if (bytes == counted) return;
    if (counted == 0) queues.Holders.push_back(this);
    if (bytes == 0) std::erase(queues.Holders, this);
    queues.Total = queues.Total - counted + bytes;
    counted = bytes;
}

void TWSocket::Impl::ReleaseIdle()
{
    std::string().swap(writing);
    std::string().swap(queued);
    Recount();
}

bool TWSocket::Impl::MakeRoom(std::size_t bytes)
{
    // First the buffers that connections which have caught up keep for
    // their next burst.
    const std::vector<Impl*> holders = queues.Holders;
    for (Impl* holder : holders)
        if (holder != this && !holder->writeInFlight && holder->queued.empty()) holder->ReleaseIdle();
    while (queues.Total + bytes > queues.Budget) {
        // Only a connection with bytes waiting is behind: one that keeps up
        // is never dropped for the buffers of others.
        Impl* furthest = accepted && Behind() > 0 ? this : nullptr;
        std::size_t behind = furthest != nullptr ? Behind() + bytes : 0;
        for (Impl* holder : queues.Holders)
            if (holder->accepted && holder->owner != nullptr && holder->Behind() > behind) {
                furthest = holder;
                behind = holder->Behind();
            }
        // None: what is left are outgoing connections and the buffers of
        // dropped ones, which go once their aborted writes complete.
        if (furthest == nullptr) return true;
        if (furthest == this) return false;
        furthest->owner->DropForBudget();
    }
    return true;
}

// ---- TWSocket::Impl: reading ------------------------------------------------

bool Utf8Position::Next(unsigned char byte)
{
    if (due > 0) {
        if (byte < low || byte > high) return false;
        --due;
        low = 0x80;
        high = 0xBF;
        return true;
    }
    if (byte < 0x80) return true;
    const Utf8Lead lead = Utf8LeadOf(byte);
    due = lead.following;
    low = byte == 0xC2 ? 0xA0 : lead.low;  // U+0080..U+009F are the C1 controls
    high = lead.high;
    return due > 0;
}

namespace {

// Where the bytes of sockets that ignore their input land. Never read, so
// one buffer serves them all.
char discarded[512];

}  // namespace

void TWSocket::Impl::DoRead()
{
    if (owner->IgnoreInput) {
        roomSize = sizeof discarded;
        socket.async_read_some(asio::buffer(discarded), [self = shared_from_this()](const std::error_code& ec,
                                                                                    std::size_t n) {
            self->OnRead(ec, n);
        });
        return;
    }
    const auto room = Room();
    socket.async_read_some(asio::buffer(room.data(), room.size()),
                           [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                               self->OnRead(ec, n);
                           });
}

std::span<char> TWSocket::Impl::Room()
{
    const auto room = input.Prepare(readSize);
    roomSize = room.size();
    return room;
}

// Takes what a socket found readable holds, in the same turn: a read started
// here would only complete in the next one.
void TWSocket::Impl::ReadNow()
{
    if (owner == nullptr) return;
    std::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::size_t n = 0;
    if (!ec) {
        const auto room = Room();
        n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        DoRead();
    else
        OnRead(ec, n);
}

// The last read took all there was, after a burst: wait for the next bytes
// before reading, lending no buffer to the wait, so the loop's sweep may give
// it back while the wait is long.
void TWSocket::Impl::DoWaitRead()
{
    Idle(true);
    socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const std::error_code& ec) {
        self->Idle(false);
        if (self->owner == nullptr) return;
        if (ec)
            self->OnRead(ec, 0);
        else
            self->ReadNow();
    });
}

void TWSocket::Impl::Idle(bool waiting)
{
    std::erase(queues.IdleReaders, this);
    swept = false;
    if (!waiting) return;
    queues.IdleReaders.push_back(this);
    if (queues.StartSweep) queues.StartSweep();
}

void TWSocket::Impl::OnRead(const std::error_code& ec, std::size_t n)
{
    if (owner == nullptr) return;
    if (!ec && owner->IgnoreInput) {
        DoRead();
        return;
    }
    if (!ec) {
        input.Commit(n);
        // Grow while reads fill their room; shrink back once the burst is
        // over (many small reads in a row, not one lull in a flood).
        if (n == roomSize) {
            smallReads = 0;
            if (readSize < kLargestRead) readSize *= 2;
        } else if (n < roomSize / 4 && readSize > kFirstRead && ++smallReads >= kSmallReadsToShrink) {
            smallReads = 0;
            readSize /= 2;
        }
        if (owner->LineMode && owner->LineText && RefuseForeignByte(n)) return;
        if (TWSocket* s = owner; s->OnDataReceived) {
            s->Guard([s, pending = input.PendingBytes()] { s->OnDataReceived(*s, pending); });
            if (owner == nullptr) return;
        }
        shortRead = n < roomSize;
        if (Deliver()) ReadAgain();
        return;
    }
    // The peer is gone. In line mode an unfinished last line is dropped: its
    // end never came, so it is not known to be whole.
    if (owner->LineMode && !owner->LineEnd.empty()) {
        const std::size_t unfinished = input.Dropping() ? 0 : input.Pending();
        input.Clear();
        if (unfinished > 0) Dropped(TLineDrop::Unfinished, unfinished);
    } else {
        std::string_view piece;
        while (owner != nullptr && input.NextPiece(input.Pending(), piece)) Emit(piece);
    }
    if (owner == nullptr) return;
    if (ec == asio::error::eof)
        owner->CloseSession(0, {});
    else
        owner->CloseSession(ErrorNumber(ec), owner->Label() + ": read failed: " + ec.message());
}

// Checks only the bytes just read: the ones before them passed already.
bool TWSocket::Impl::RefuseForeignByte(std::size_t n)
{
    const TLineText& text = *owner->LineText;
    const std::string_view pending = input.PendingBytes();
    for (const char c : pending.substr(pending.size() - n)) {
        const auto byte = static_cast<unsigned char>(c);
        if (text.Bytes[byte] && (!text.Utf8 || utf8.Next(byte))) continue;
        TWSocket* s = owner;
        input.Clear();
        if (s->OnByteRefused) s->Guard([s, byte] { s->OnByteRefused(*s, byte); });
        static const char digits[] = "0123456789ABCDEF";
        if (owner != nullptr)
            s->CloseSession(EPROTO, s->Label() + ": byte 0x" + digits[byte >> 4] + digits[byte & 15] +
                                        " received, which no line may hold: closed");
        return true;
    }
    return false;
}

bool TWSocket::Impl::Deliver()
{
    std::string_view bytes;
    for (int delivered = 0; owner != nullptr; ++delivered) {
        if (delivered == kLinesPerTurn) {
            asio::post(socket.get_executor(), [self = shared_from_this()] { self->DeliverLater(); });
            return false;
        }
        // Read the settings each time: a handler may change them.
        const bool lines = owner->LineMode && !owner->LineEnd.empty();
        const bool more = lines ? input.NextLine(owner->LineEnd, owner->LineLimit, bytes)
                                : input.NextPiece(input.Pending(), bytes);
        for (std::size_t n = input.TakeDropped(); n > 0 && owner != nullptr; --n)
            Dropped(TLineDrop::TooLong, owner->LineLimit);
        if (!more || owner == nullptr) return owner != nullptr;
        Emit(bytes);
    }
    return false;
}

void TWSocket::Impl::DeliverLater()
{
    if (owner != nullptr && Deliver()) ReadAgain();
}

// Until the read size is back to a quiet connection's, a short read may be
// the end of a burst: the connection then waits without lending its buffer.
// Otherwise it reads at once, as asio does, which costs a paced line one
// receive that finds the socket empty: waiting for readability first costs
// more (asio re-arms the socket with epoll for each wait).
void TWSocket::Impl::ReadAgain()
{
    if (shortRead && readSize > kFirstRead)
        DoWaitRead();
    else
        DoRead();
}

void TWSocket::Impl::ReleaseInput()
{
    input.Release();
    readSize = kFirstRead;
    smallReads = 0;
}

void TWSocket::Impl::Dropped(TLineDrop why, std::size_t bytes)
{
    TWSocket* s = owner;
    if (s->OnLineDropped) s->Guard([s, why, bytes] { s->OnLineDropped(*s, why, bytes); });
}

void TWSocket::Impl::Emit(std::string_view bytes)
{
    TWSocket* s = owner;
    s->current_ = bytes;
    if (s->OnDataAvailable) s->Guard([s] { s->OnDataAvailable(*s, 0); });
    if (owner != nullptr) s->current_ = {};
}

// ---- TWSocket::Impl: writing ------------------------------------------------

// A write that never waits: the count the kernel took, 0 when the socket is
// full or failed. A failure is left to the queued write, which reports it
// from the loop like any other write error, never inside the caller's Send.
std::size_t TWSocket::Impl::WriteNow(std::string_view bytes, std::string_view tail)
{
    std::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(bytes), asio::buffer(tail)};
    const std::size_t done = socket.write_some(buffers, ec);
    return ec ? 0 : done;
}

// One write in flight; whatever is queued meanwhile goes out as one batch.
void TWSocket::Impl::DoWrite()
{
    writing.swap(queued);
    writeInFlight = true;
    asio::async_write(socket, asio::buffer(writing),
                      [self = shared_from_this()](const std::error_code& ec, std::size_t) { self->OnWritten(ec); });
}

void TWSocket::Impl::OnWritten(const std::error_code& ec)
{
    writeInFlight = false;
    writing.clear();
    // Caught up: the buffers are kept for the next burst, unless the loop's
    // budget is getting tight (a crowd that once fell behind must not keep
    // their memory).
    if (queued.empty() && queues.Total > queues.Budget / 2) ReleaseIdle();
    Recount();
    if (owner == nullptr) return;
    if (ec) {
        owner->CloseSession(ErrorNumber(ec), owner->Label() + ": write failed: " + ec.message());
        return;
    }
    if (!queued.empty()) DoWrite();
}

}  // namespace qel::net
