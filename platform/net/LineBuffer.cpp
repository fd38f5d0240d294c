#include "platform/net/LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace qel::net {

std::span<char> LineBuffer::Prepare(std::size_t minFree)
{
    if (head_ == tail_) head_ = tail_ = searched_ = 0;
    // After a burst (or one long line) the room it needed is given back: the
    // read size halves as a burst ends, and the buffer follows it.
    if (data_.size() > 2 * (Pending() + minFree)) Shrink(Pending() + minFree);
    if (data_.size() - tail_ < minFree && head_ > 0) {
        // Usually only a part line is left: cheap to move to the front.
        const std::size_t pending = tail_ - head_;
        std::memmove(data_.data(), data_.data() + head_, pending);
        searched_ -= std::min(searched_, head_);
        head_ = 0;
        tail_ = pending;
    }
    if (data_.size() - tail_ < minFree) data_.resize(tail_ + minFree);
    return {data_.data() + tail_, data_.size() - tail_};
}

std::string_view LineBuffer::Take(std::size_t n)
{
    std::string_view taken(data_.data() + head_, n);
    head_ += n;
    searched_ = head_;
    return taken;
}

bool LineBuffer::NextLine(std::string_view lineEnd, std::size_t limit, std::string_view& line)
{
    limit = std::max<std::size_t>(limit, 1);
    const std::size_t overlap = lineEnd.empty() ? 0 : lineEnd.size() - 1;
    for (;;) {
        const std::string_view pending(data_.data() + head_, tail_ - head_);
        const std::size_t from = std::max(searched_, head_ + overlap) - head_ - overlap;
        const std::size_t at = lineEnd.empty() ? std::string_view::npos : pending.find(lineEnd, from);
        if (dropping_) {
            if (at == std::string_view::npos) {
                // Only the bytes where a line end may begin are kept.
                head_ = tail_ - std::min(overlap, pending.size());
                searched_ = tail_;
                return false;
            }
            Take(at + lineEnd.size());
            dropping_ = false;
            continue;
        }
        if (at != std::string_view::npos && at <= limit) {
            line = Take(at + lineEnd.size());
            return true;
        }
        // No line end can still end a line of at most limit bytes.
        if (at != std::string_view::npos || pending.size() >= limit + lineEnd.size()) {
            dropping_ = true;
            ++dropped_;
            continue;
        }
        searched_ = tail_;
        return false;
    }
}

std::size_t LineBuffer::TakeDropped()
{
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

void LineBuffer::Shrink(std::size_t size)
{
    const std::size_t pending = Pending();
    std::vector<char> smaller(std::max(size, pending));
    if (pending > 0) std::memcpy(smaller.data(), data_.data() + head_, pending);
    data_.swap(smaller);
    searched_ -= std::min(searched_, head_);
    head_ = 0;
    tail_ = pending;
}

bool LineBuffer::NextPiece(std::size_t limit, std::string_view& piece)
{
    if (head_ == tail_) return false;
    piece = Take(std::min(std::max<std::size_t>(limit, 1), tail_ - head_));
    return true;
}

namespace {

// True when a proper prefix of the line end is also its suffix ("\r\r"):
// such a line end can match at two overlapping places.
bool Overlaps(std::string_view lineEnd)
{
    for (std::size_t k = 1; k < lineEnd.size(); ++k)
        if (lineEnd.substr(0, k) == lineEnd.substr(lineEnd.size() - k)) return true;
    return false;
}

}  // namespace

std::string_view LineBuffer::TakeLines(std::string_view lineEnd, std::size_t limit)
{
    if (lineEnd.empty()) return {};
    const std::string_view pending(data_.data() + head_, tail_ - head_);
    limit = std::max<std::size_t>(limit, 1);
    std::size_t end = 0;
    if (Overlaps(lineEnd)) {
        // Line by line from the front, exactly where NextLine would cut.
        for (std::size_t at = pending.find(lineEnd); at != std::string_view::npos && at - end <= limit;
             at = pending.find(lineEnd, end))
            end = at + lineEnd.size();
        return end == 0 ? std::string_view() : Take(end);
    }
    const std::size_t reach = std::min(limit, pending.size());
    // Hop from line end to line end: each hop searches back from the farthest
    // place a line of at most limit bytes could end, so it finds the last line
    // end within reach at once instead of visiting every line before it. A
    // line end that cannot overlap itself is found the same way from the back
    // as from the front.
    while (end < pending.size()) {
        const std::size_t at = pending.rfind(lineEnd, end + reach);
        if (at == std::string_view::npos || at < end) break;
        end = at + lineEnd.size();
    }
    return end == 0 ? std::string_view() : Take(end);
}

}  // namespace qel::net
