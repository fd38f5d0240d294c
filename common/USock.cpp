/*
 * Turns the interface list from QueryNetworkInterfaces into the console's text lines, and into the
 * dotted addresses of the interfaces that are up. Both formatters take the optional itself, so a
 * failed query (nullopt) stays apart from a machine with no interfaces. ListNetworkInterfaces and
 * LocalIPv4Addresses only feed them the live query.
 */
#include "common/USock.h"

namespace qel {
namespace {

std::string Dotted(const std::array<std::uint8_t, 4>& address)
{
    return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' + std::to_string(address[2]) + '.' +
           std::to_string(address[3]);
}

}  // namespace

bool FormatNetworkInterfaces(const std::optional<std::vector<NetworkInterface>>& interfaces, std::string& text)
{
    text.clear();
    if (!interfaces)
        return true;
    // Fourteen interfaces give false with the text already cleared, so the caller gets no partial
    // list.
    if (interfaces->size() > kMaxListedInterfaces)
        return false;
    for (const NetworkInterface& item : *interfaces) {
        text += " IP=" + Dotted(item.Address) + ',';
        text += " Mask=" + Dotted(item.Netmask) + ',';
        text += " Broadcast=" + Dotted(item.BroadcastAddress) + ',';
        text += item.Up ? " Interface UP," : " Interface DOWN,";
        text += item.BroadcastSupported ? " Broadcasts supported," : " Broadcasts NOT supported,";
        text += item.Loopback ? " Loopback interface" : " Network interface";
        text += "\r\n";
    }
    return false;
}

bool ListNetworkInterfaces(std::string& text)
{
    return FormatNetworkInterfaces(QueryNetworkInterfaces(), text);
}

std::vector<std::string> UpAddresses(const std::optional<std::vector<NetworkInterface>>& interfaces)
{
    std::vector<std::string> addresses;
    if (interfaces)
        for (const NetworkInterface& item : *interfaces)
            if (item.Up)
                addresses.push_back(Dotted(item.Address));
    return addresses;
}

std::vector<std::string> LocalIPv4Addresses() { return UpAddresses(QueryNetworkInterfaces()); }

}  // namespace qel
