#pragma once
// The input bytes of one connection, cut into lines without copying them.
//
//   +-----------+-------------------+----------------------+
//   | delivered |  pending bytes    |  free: the next read |
//   +-----------+-------------------+----------------------+
//   0         head_              tail_              data_.size()
//
// Lines are handed out as views into the buffer, valid until the next
// Prepare(). A line longer than the limit is never handed out, not even in
// part: it is dropped whole, up to and including its line end, however many
// reads it spans. So pending bytes never exceed limit + lineEnd.size() once
// NextLine has returned false, and a peer that sends no line end cannot grow
// the buffer. Nor can it keep a burst's room: the buffer shrinks to what is
// pending plus the next read, whatever is pending.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace qel::net {

class LineBuffer {
public:
    // Room for the next read, at least minFree bytes. A buffer holding far
    // more than that and the pending bytes shrinks to them.
    std::span<char> Prepare(std::size_t minFree);
    // Adds n bytes read into the room Prepare returned.
    void Commit(std::size_t n) { tail_ += n; }
    // Gives the memory back but what the pending bytes take.
    void Release() { Shrink(Pending()); }

    // The next complete line, line end included, whose text is at most limit
    // bytes. A longer line is skipped (see Dropped). False when more bytes are
    // needed first.
    bool NextLine(std::string_view lineEnd, std::size_t limit, std::string_view& line);
    // Up to limit pending bytes, whatever they hold; false when none are left.
    bool NextPiece(std::size_t limit, std::string_view& piece);
    // The complete lines at the front, up to the first that is longer than
    // limit, in one view; empty when the next line is not complete (or too
    // long: NextLine drops that one).
    std::string_view TakeLines(std::string_view lineEnd, std::size_t limit);
    // Drops whatever is pending.
    void Clear() { head_ = tail_ = searched_ = 0; }

    // How many over-long lines NextLine has begun to drop since the last call.
    std::size_t TakeDropped();
    // True while the rest of an over-long line is being dropped: the pending
    // bytes up to the next line end belong to it.
    bool Dropping() const { return dropping_; }

    // The bytes not yet handed out.
    std::string_view PendingBytes() const { return {data_.data() + head_, tail_ - head_}; }
    std::size_t Pending() const { return tail_ - head_; }
    std::size_t Capacity() const { return data_.size(); }

private:
    std::string_view Take(std::size_t n);
    // Moves the pending bytes to the front of a buffer of size bytes.
    void Shrink(std::size_t size);

    std::vector<char> data_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    // Bytes before this position hold no line end (a line end may still begin
    // in the last lineEnd.size() - 1 of them).
    std::size_t searched_ = 0;
    bool dropping_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace qel::net
