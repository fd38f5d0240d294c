#pragma once
// The rules of the feed-server searches, the service's scan and the
// console's own probe alike: which networks may be swept, and which line
// shows that a feed source answered. Pure text rules with no system calls, so
// both programs and every back end of the address list share them.

#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TSweepPlan {
    // One entry per address: the prefix "a.b.c." of the /24 to sweep, or
    // empty when the address is not swept (outside the ranges, or a /24 that
    // an earlier address already covers).
    std::vector<std::string> Prefixes;
    // The addresses outside the swept ranges, in list order.
    std::vector<std::string> Outside;
};

// The ranges swept, as the activity log names them.
inline constexpr char kSweptRanges[] = "10/8, 172.16/12, 192.168/16, 169.254/16";

// Sweeps the /24 of each private address (10/8, 172.16/12, 192.168/16) and
// of each link-local one (169.254/16: a feed PC cabled straight to this one,
// with no DHCP server); loopback (127/8) only when the list holds no other
// IPv4 address; anything else (public, IPv6, malformed) is outside.
TSweepPlan PlanSweep(const std::vector<std::string>& addresses);

// A feed line, the first thing a feed source sends unasked: it holds a "$"
// and its second character is an upper-case letter other than "U" ("$F,...",
// "$A,..."). A server that sends anything else is not taken for a feed.
bool IsFeedLine(std::string_view line);

}  // namespace qel
