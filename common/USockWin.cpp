// The interface list from Windows Sockets (SIO_GET_INTERFACE_LIST).
#include "common/USock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace qel {
namespace {

std::array<std::uint8_t, 4> IPv4Of(const sockaddr_gen& address)
{
    std::array<std::uint8_t, 4> bytes{};
    if (address.Address.sa_family == AF_INET)
        std::memcpy(bytes.data(), &address.AddressIn.sin_addr.s_addr, bytes.size());
    return bytes;
}

// Winsock is started for the query alone.
class TWinsock {
public:
    TWinsock() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~TWinsock()
    {
        if (ok_) WSACleanup();
    }
    bool Ok() const { return ok_; }

private:
    WSADATA data_{};
    bool ok_ = false;
};

}  // namespace

std::optional<std::vector<NetworkInterface>> QueryNetworkInterfaces()
{
    TWinsock winsock;
    if (!winsock.Ok())
        return std::nullopt;
    const SOCKET probe = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0);
    if (probe == INVALID_SOCKET)
        return std::nullopt;
    // Room for more than the formatted list holds: the scan's addresses come
    // from this query too. A machine with more still shows as too long.
    constexpr std::size_t room = 64;
    INTERFACE_INFO info[room] = {};
    DWORD bytes = 0;
    const int result = WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, info, sizeof info, &bytes, nullptr, nullptr);
    closesocket(probe);
    if (result == SOCKET_ERROR)
        return WSAGetLastError() == WSAEFAULT ? std::optional(std::vector<NetworkInterface>(room + 1)) : std::nullopt;
    std::vector<NetworkInterface> interfaces;
    for (std::size_t i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
        NetworkInterface item;
        item.Address = IPv4Of(info[i].iiAddress);
        item.Netmask = IPv4Of(info[i].iiNetmask);
        item.Up = (info[i].iiFlags & IFF_UP) != 0;
        item.BroadcastSupported = (info[i].iiFlags & IFF_BROADCAST) != 0;
        item.Loopback = (info[i].iiFlags & IFF_LOOPBACK) != 0;
        if (item.BroadcastSupported)
            item.BroadcastAddress = IPv4Of(info[i].iiBroadcastAddress);
        interfaces.push_back(item);
    }
    return interfaces;
}

}  // namespace qel
