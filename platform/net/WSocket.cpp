// What clients and servers share: the small helpers, errors and the
// background-exception path.
#include "platform/net/WSocket.h"

#include <cstdio>
#include <utility>

#include "platform/net/WSocketImpl.h"

namespace qel::net {

namespace {

// The handler lives in a function-local static, so it exists before its first use. It stays empty
// until SetApplicationErrorHandler assigns one.
std::function<void(const std::string&, const std::exception&)>& ApplicationErrorHandler()
{
    static std::function<void(const std::string&, const std::exception&)> handler;
    return handler;
}

}  // namespace

// A value outside the enumerators falls through the switch and reads as "wsInvalidState".
const char* SocketStateName(TSocketState state)
{
    switch (state) {
    case wsInvalidState: return "wsInvalidState";
    case wsOpened: return "wsOpened";
    case wsBound: return "wsBound";
    case wsConnecting: return "wsConnecting";
    case wsSocksConnected: return "wsSocksConnected";
    case wsConnected: return "wsConnected";
    case wsAccepting: return "wsAccepting";
    case wsListening: return "wsListening";
    case wsClosed: return "wsClosed";
    }
    return "wsInvalidState";
}

std::string TrimBlanks(std::string_view text)
{
    // Comparing as unsigned char means bytes of 128 and above, such as UTF-8 text, are never
    // trimmed.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::uint16_t ParsePort(std::string_view port)
{
    const std::string text = TrimBlanks(port);
    unsigned value = 0;
    // Allowing at most five digits keeps value far from unsigned overflow before the range check.
    // For example, " 443 " gives 443, "65536" fails the 65535 test, and "0" or "080x" fail.
    bool ok = !text.empty() && text.size() <= 5;
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The message quotes the untrimmed argument, so stray blanks show up in the error.
    if (!ok || value == 0 || value > 65535) throw ESocketException("invalid port \"" + std::string(port) + "\"");
    return static_cast<std::uint16_t>(value);
}

void SetApplicationErrorHandler(std::function<void(const std::string& where, const std::exception& e)> handler)
{
    ApplicationErrorHandler() = std::move(handler);
}

void ReportApplicationError(const std::string& where, const std::exception& e)
{
    try {
        // An empty handler converts to false here. Any exception the handler throws is swallowed,
        // and the report falls back to standard error, so this call never throws.
        if (auto& handler = ApplicationErrorHandler()) {
            handler(where, e);
            return;
        }
    } catch (...) {
        // The handler of last resort failed as well; standard error below.
    }
    std::fprintf(stderr, "%s: %s\n", where.c_str(), e.what());
}

std::string AddressText(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

TWSocketBase::TWSocketBase(EventLoop& loop, std::string name)
    : Name(std::move(name)), loop_(loop), alive_(std::make_shared<bool>(true))
{
}

TWSocketBase::~TWSocketBase() = default;

std::string TWSocketBase::Label() const { return Name.empty() ? std::string("socket") : Name; }

void TWSocketBase::SetAddr(std::string_view addr)
{
    std::string value = TrimBlanks(addr);
    // Setting the same value succeeds in any state; only a real change is refused while the socket
    // is not closed.
    if (value == addr_) return;
    if (state_ != wsClosed) {
        RaiseError(Label() + ": cannot change the address to \"" + value + "\" while " + SocketStateName(state_));
        return;
    }
    addr_ = std::move(value);
}

void TWSocketBase::SetPort(std::string_view port)
{
    std::string value = TrimBlanks(port);
    if (value == port_) return;
    if (state_ != wsClosed) {
        RaiseError(Label() + ": cannot change the port to \"" + value + "\" while " + SocketStateName(state_));
        return;
    }
    port_ = std::move(value);
}

std::string TWSocketBase::GetPeerAddr() const { return "error"; }
std::string TWSocketBase::GetPeerPort() const { return "error"; }

void TWSocketBase::ChangeState(TSocketState newState)
{
    const TSocketState oldState = state_;
    // A repeated state fires no OnChangeState.
    if (oldState == newState) return;
    state_ = newState;
    if (OnChangeState) Guard([&] { OnChangeState(*this, oldState, newState); });
}

void TWSocketBase::RaiseError(const std::string& text)
{
    lastError_ = text;
    // lastError_ is stored first in both cases. With no OnError set, the text is thrown to the
    // caller; otherwise the handler runs under Guard and control returns normally.
    if (!OnError) throw ESocketException(text);
    Guard([&] { OnError(*this); });
}

void TWSocketBase::BackgroundException(const std::exception& e, const std::weak_ptr<bool>& alive)
{
    lastError_ = Label() + ": exception in an event handler: " + e.what();
    bool canClose = true;
    if (OnBgException) {
        try {
            OnBgException(*this, e, canClose);
        } catch (const std::exception& inner) {
            ReportApplicationError(Label(), inner);
        } catch (...) {
            ReportApplicationError(Label(), std::runtime_error("unknown exception in OnBgException"));
        }
        // The handler may have destroyed this socket, so the weak token is checked before Abort
        // touches any member.
        if (alive.expired()) return;
    } else {
        ReportApplicationError(Label(), e);
    }
    // canClose starts true, so the connection is aborted unless an OnBgException handler cleared
    // it. Without a handler it is always aborted.
    if (canClose) Abort();
}

}  // namespace qel::net
