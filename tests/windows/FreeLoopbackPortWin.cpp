// FreeLoopbackPort (tests/support/LineClient.h) on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <stdexcept>

namespace qel::test {

std::uint16_t FreeLoopbackPort()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    // Binding port 0 on the loopback address makes the system choose a port, which getsockname
    // then reads back into address.
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    const bool ok = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // The socket and Winsock are released before any error is thrown, so a failure leaks neither.
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

}  // namespace qel::test
