// Built with full optimisation (see CMakeLists.txt): CountLineEnds runs over
// every byte of the feed and must stay a vector loop.

#include "service/RelayCounters.h"

#include <algorithm>

namespace qel {

std::uint64_t CountLineEnds(std::string_view text)
{
    // Branch-free over blocks of 255 bytes, each summed in one byte: the
    // compiler turns the inner loop into wide compares and byte adds, with
    // no widening of every byte to the 64-bit total.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::uint64_t count = 0;
    for (std::size_t i = 1; i < size;) {
        const std::size_t end = std::min(size, i + 255);
        unsigned char block = 0;
        for (; i < end; ++i) block += static_cast<unsigned char>((bytes[i] == '\n') & (bytes[i - 1] == '\r'));
        count += block;
    }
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
