// The interface list from getifaddrs.
#include "common/USock.h"

#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qel {
namespace {

std::array<std::uint8_t, 4> IPv4Of(const sockaddr* address)
{
    std::array<std::uint8_t, 4> bytes{};
    if (address != nullptr && address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::memcpy(bytes.data(), &in.sin_addr.s_addr, bytes.size());
    }
    return bytes;
}

}  // namespace

std::optional<std::vector<NetworkInterface>> QueryNetworkInterfaces()
{
    ifaddrs* list = nullptr;
    // A failed call gives nullopt, which the formatter reports as true with an empty text, unlike
    // an empty vector.
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<NetworkInterface> interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists one entry per address, so IPv6 and link-layer entries are skipped here.
        // An interface with two IPv4 addresses yields two items.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        NetworkInterface item;
        item.Address = IPv4Of(entry->ifa_addr);
        item.Netmask = IPv4Of(entry->ifa_netmask);
        item.Up = (entry->ifa_flags & IFF_UP) != 0;
        item.BroadcastSupported = (entry->ifa_flags & IFF_BROADCAST) != 0;
        item.Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // The same field holds the peer of a point-to-point link.
        if (item.BroadcastSupported)
            item.BroadcastAddress = IPv4Of(entry->ifa_broadaddr);
        interfaces.push_back(item);
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace qel
