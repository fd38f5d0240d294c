// Built with full optimisation (see CMakeLists.txt): CountLineEnds runs over
// every byte of the feed and must stay a vector loop.

#include "service/RelayCounters.h"

namespace qel {

std::uint64_t CountLineEnds(std::string_view text)
{
    // Branch-free, so the compiler turns it into wide compares.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::uint64_t count = 0;
    for (std::size_t i = 1; i < text.size(); ++i)
        count += static_cast<std::uint64_t>((bytes[i] == '\n') & (bytes[i - 1] == '\r'));
    return count;
}

void TFlowHistory::Sample(TCounterClock::time_point now, std::uint64_t lines)
{
    if (!started_ || now < slotStart_) {
        // The first tick, or a clock set back: a fresh slot from here.
        started_ = true;
        slotStart_ = now;
        slotLines_ = lines;
        return;
    }
    const auto elapsed = now - slotStart_;
    if (elapsed < Slot) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(lines - slotLines_) / seconds;
    if (size_ < Slots) {
        rates_[(first_ + size_++) % Slots] = rate;
    } else {
        rates_[first_] = rate;
        first_ = (first_ + 1) % Slots;
    }
    slotStart_ = now;
    slotLines_ = lines;
}

double TFlowHistory::Rate(std::size_t index) const { return rates_[(first_ + index) % Slots]; }

}  // namespace qel
