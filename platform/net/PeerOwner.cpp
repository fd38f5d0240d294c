// Who is at the other end of a connection from this machine, from the kernel.

#include "platform/net/WSocketImpl.h"

#ifndef _WIN32
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

namespace qel::net {

#ifndef _WIN32
namespace {

bool IsLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// An IPv4 peer on an IPv6 socket ("::ffff:127.0.0.1") has an IPv4 socket.
sockaddr_storage Unmapped(const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET6) return address;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
    sockaddr_storage plain{};
    auto& in = reinterpret_cast<sockaddr_in&>(plain);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], sizeof in.sin_addr);
    return plain;
}

// Copies an endpoint into the lookup's socket id (ports and addresses in
// network order, as the kernel keeps them).
void Fill(const sockaddr_storage& address, __be16& port, __be32* words)
{
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        port = in.sin_port;
        std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = in6.sin6_port;
        std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
    }
}

// One inet_diag lookup of the exact socket whose local end is source and
// whose remote end is destination: the peer's own socket, seen from its side.
std::optional<unsigned> OwnerOf(const sockaddr_storage& source, const sockaddr_storage& destination)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(source.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    Fill(source, message.request.id.idiag_sport, message.request.id.idiag_src);
    Fill(destination, message.request.id.idiag_dport, message.request.id.idiag_dst);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned> owner;
    // The kernel answers at once; a wait bounded all the same.
    const timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        // One answer: a header (padded to 4 bytes) and the socket's record.
        constexpr std::size_t headerSize = (sizeof(nlmsghdr) + 3) & ~std::size_t{3};
        alignas(nlmsghdr) char reply[8192];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        nlmsghdr header{};
        inet_diag_msg record{};
        if (n >= static_cast<ssize_t>(headerSize + sizeof record)) {
            std::memcpy(&header, reply, sizeof header);
            std::memcpy(&record, reply + headerSize, sizeof record);
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= headerSize + sizeof record &&
                header.nlmsg_len <= static_cast<std::size_t>(n))
                owner = record.idiag_uid;
        }
    }
    ::close(fd);
    return owner;
}

}  // namespace

std::optional<unsigned> TWSocket::PeerOwner() const
{
    if (!impl_ || state_ != wsConnected) return std::nullopt;
    const int fd = impl_->socket.native_handle();
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || !IsLoopback(peer))
        return std::nullopt;
    return OwnerOf(Unmapped(peer), Unmapped(local)).value_or(UnknownOwner);
}

#else

// Windows keeps no owner per loopback connection that wine lets us test.
std::optional<unsigned> TWSocket::PeerOwner() const { return std::nullopt; }

#endif

}  // namespace qel::net
