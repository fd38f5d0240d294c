#pragma once
// The console's list of the machine's IPv4 network interfaces, one text line
// per interface:
//   " IP=a.b.c.d, Mask=a.b.c.d, Broadcast=a.b.c.d, Interface UP|DOWN,
//    Broadcasts supported|NOT supported, Loopback|Network interface" CR LF

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel {

// One IPv4 interface as the system reports it; addresses in network order.
struct NetworkInterface {
    std::array<std::uint8_t, 4> Address{};
    std::array<std::uint8_t, 4> Netmask{};
    // 0.0.0.0 when the interface has none.
    std::array<std::uint8_t, 4> BroadcastAddress{};
    bool Up = false;
    bool BroadcastSupported = false;
    bool Loopback = false;
};

// The most interfaces the list holds; a machine with more gets an empty list.
inline constexpr std::size_t kMaxListedInterfaces = 13;

// The machine's IPv4 interfaces in the system's order, down ones included;
// nullopt when the system could not be asked (getifaddrs failed).
std::optional<std::vector<NetworkInterface>> QueryNetworkInterfaces();

// Writes the list for interfaces into text (cleared first). Returns true only
// when interfaces is nullopt (the system could not be asked), with an empty
// text; otherwise false, with an empty text when there are more than
// kMaxListedInterfaces.
bool FormatNetworkInterfaces(const std::optional<std::vector<NetworkInterface>>& interfaces, std::string& text);

// The list for this machine: FormatNetworkInterfaces(QueryNetworkInterfaces()).
bool ListNetworkInterfaces(std::string& text);

// The addresses of the interfaces that are up, loopback included, dotted, in
// list order; empty when the system could not be asked.
std::vector<std::string> UpAddresses(const std::optional<std::vector<NetworkInterface>>& interfaces);

// This machine's: UpAddresses(QueryNetworkInterfaces()). The service's scan
// and the console's search both take this one list.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace qel
