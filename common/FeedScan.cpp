/*
 * Applies text-only rules that decide which networks a feed search sweeps and whether a received
 * line came from a feed source. PlanSweep parses addresses as strict IPv4 and first decides
 * whether every parsed one is loopback. It then gives each input exactly one Prefixes entry, so
 * the two lists line up index for index.
 */
#include "common/FeedScan.h"

#include <algorithm>
#include <array>
#include <optional>

namespace qel {

namespace {

// "a.b.c.d" with four decimal parts 0..255, nothing else.
std::optional<std::array<int, 4>> ParseIPv4(const std::string& text)
{
    std::array<int, 4> parts{};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        int value = 0;
        // A part reads at most three digits. Leading zeros are accepted ("010" is 10), and a
        // fourth digit is left unread, so it fails the '.' or end check.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
            value = value * 10 + (text[at++] - '0');
        if (at == start || value > 255) return std::nullopt;
        parts[static_cast<std::size_t>(i)] = value;
    }
    if (at != text.size()) return std::nullopt;
    return parts;
}

bool InSweptRange(const std::array<int, 4>& a)
{
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

}  // namespace

TSweepPlan PlanSweep(const std::vector<std::string>& addresses)
{
    // Entries that do not parse are skipped, so a list with no IPv4 address leaves this false. The
    // first parsed non-127 address settles it false.
    bool onlyLoopback = false;
    for (const std::string& address : addresses) {
        const auto parts = ParseIPv4(address);
        if (!parts) continue;
        if ((*parts)[0] != 127) {
            onlyLoopback = false;
            break;
        }
        onlyLoopback = true;
    }
    TSweepPlan plan;
    for (const std::string& address : addresses) {
        const auto parts = ParseIPv4(address);
        std::string prefix;
        if (parts && (InSweptRange(*parts) || (onlyLoopback && (*parts)[0] == 127))) {
            prefix = address.substr(0, address.rfind('.') + 1);
            // Two addresses in one /24 (or one listed twice) sweep it once.
            if (std::find(plan.Prefixes.begin(), plan.Prefixes.end(), prefix) != plan.Prefixes.end()) prefix.clear();
        } else {
            plan.Outside.push_back(address);
        }
        // Pushed even when empty, to keep one entry per address.
        plan.Prefixes.push_back(std::move(prefix));
    }
    return plan;
}

bool IsFeedLine(std::string_view line)
{
    // The '$' may be anywhere, but the letter test looks at the second character only: "$F,1"
    // passes, while "$U,1" and "$f" do not.
    return line.size() >= 2 && line.find('$') != std::string_view::npos && line[1] >= 'A' && line[1] <= 'Z' &&
           line[1] != 'U';
}

}  // namespace qel
