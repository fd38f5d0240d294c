#pragma once
// The input bytes of one connection, cut into lines without copying them.
//
//   +-----------+-------------------+----------------------+
//   | delivered |  pending bytes    |  free: the next read |
//   +-----------+-------------------+----------------------+
//   0         head_              tail_              data_.size()
//
// Lines are handed out as views into the buffer, valid until the next
// Prepare(). Pending bytes never exceed limit + lineEnd.size() once NextLine
// has returned false, so a peer that sends no line end cannot grow it.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace qel::net {

class LineBuffer {
public:
    // Room for the next read, at least minFree bytes. An empty buffer holding
    // far more than that shrinks to it.
    std::span<char> Prepare(std::size_t minFree);
    // Adds n bytes read into the room Prepare returned.
    void Commit(std::size_t n) { tail_ += n; }

    // The next complete line, line end included, if its text is at most limit
    // bytes; a piece of limit bytes (no line end) when the text is longer.
    // False when more bytes are needed first.
    bool NextLine(std::string_view lineEnd, std::size_t limit, std::string_view& line);
    // Up to limit pending bytes, whatever they hold; false when none are left.
    bool NextPiece(std::size_t limit, std::string_view& piece);
    // The complete lines at the front, up to the first that is longer than
    // limit, in one view; empty when the next line is not complete (or too
    // long: NextLine cuts that one in pieces).
    std::string_view TakeLines(std::string_view lineEnd, std::size_t limit);

    std::size_t Pending() const { return tail_ - head_; }
    std::size_t Capacity() const { return data_.size(); }

private:
    std::string_view Take(std::size_t n);

    std::vector<char> data_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    // Bytes before this position hold no line end (a line end may still begin
    // in the last lineEnd.size() - 1 of them).
    std::size_t searched_ = 0;
};

}  // namespace qel::net
