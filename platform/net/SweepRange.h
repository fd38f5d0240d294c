#pragma once
// Which networks the feed-server scan may sweep. Pure text rules with no
// system calls, so every back end of the address list shares them.

#include <string>
#include <vector>

namespace qel::net {

struct TSweepPlan {
    // One entry per address: the prefix "a.b.c." of the /24 to sweep, or
    // empty when the address is not swept (outside the ranges, or a /24 that
    // an earlier address already covers).
    std::vector<std::string> Prefixes;
    // The addresses outside the swept ranges, in list order.
    std::vector<std::string> Outside;
};

// True for a dotted IPv4 address in 10/8, 172.16/12 or 192.168/16.
bool IsPrivateIPv4(const std::string& address);

// Sweeps the /24 of each private address; loopback (127/8) only when the list
// holds no other IPv4 address; anything else (public, link-local, IPv6,
// malformed) is outside.
TSweepPlan PlanSweep(const std::vector<std::string>& addresses);

}  // namespace qel::net
