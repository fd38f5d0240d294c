// The machine's own IPv4 addresses, from the interface list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/net/WSocket.h"

namespace qel::net {

std::vector<std::string> LocalIPList()
{
    std::vector<std::string> list;
    ifaddrs* interfaces = nullptr;
    // If the interface list cannot be read, the result is empty.
    if (getifaddrs(&interfaces) != 0) return list;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // Only interfaces that are up count; loopback stays, since nothing else is tested.
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) list.emplace_back(text);
    }
    // Freed only after each address has been copied out as text.
    freeifaddrs(interfaces);
    return list;
}

}  // namespace qel::net
