// Line framing across arbitrary read splits: the same lines come out
// whatever the reads were and whether lines are taken one by one or in bulk,
// exactly the lines of the input whose text is within the limit (a longer
// one is dropped whole, never a piece of it), and the bytes left waiting
// stay bounded.

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/LineBuffer.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

struct Framing {
    std::string LineEnd;
    std::size_t Limit;  // 0 is taken as 1
    std::size_t Effective() const { return std::max<std::size_t>(Limit, 1); }
};

// The lines of a bulk, each cut at its first line end, as one by one.
void SplitLines(std::string_view bulk, const Framing& f, std::vector<std::string>& out)
{
    while (!bulk.empty()) {
        const std::size_t end = bulk.find(f.LineEnd);
        QEL_FUZZ_CHECK(end != std::string_view::npos && end <= f.Effective());
        out.emplace_back(bulk.substr(0, end + f.LineEnd.size()));
        bulk.remove_prefix(end + f.LineEnd.size());
    }
}

// Reads chunk by chunk as the socket does: after each read every complete
// line, at the end (the peer closed) the unfinished rest unless it is being
// dropped. With splits, the
// reads are cut at random, and a complete line at random takes the complete
// lines behind it along, as a handler that relays in bulk does.
std::vector<std::string> Frame(std::string_view bytes, const Framing& f, std::minstd_rand* splits)
{
    qel::net::LineBuffer buffer;
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t chunk = bytes.size() - at;
        std::size_t minFree = chunk;
        if (splits != nullptr) {
            chunk = 1 + (*splits)() % std::min<std::size_t>(chunk, 97);
            minFree = 1 + (*splits)() % (2 * chunk);
        }
        const auto room = buffer.Prepare(minFree);
        QEL_FUZZ_CHECK(room.size() >= minFree);
        chunk = std::min(chunk, room.size());
        std::copy_n(bytes.data() + at, chunk, room.data());
        buffer.Commit(chunk);
        at += chunk;
        std::string_view line;
        while (buffer.NextLine(f.LineEnd, f.Limit, line)) {
            out.emplace_back(line);
            if (splits == nullptr || f.LineEnd.empty() || !line.ends_with(f.LineEnd) ||
                (*splits)() % 2 == 0)
                continue;
            const std::string_view more = buffer.TakeLines(f.LineEnd, f.Limit);
            // The bulk follows the line in the buffer, so the two are one view.
            QEL_FUZZ_CHECK(more.empty() || more.data() == line.data() + line.size());
            SplitLines(more, f, out);
        }
        QEL_FUZZ_CHECK(buffer.Pending() < f.Effective() + f.LineEnd.size());
    }
    std::string rest;
    std::string_view piece;
    while (!buffer.Dropping() && buffer.NextPiece(f.Limit, piece)) rest += piece;
    if (!rest.empty()) out.push_back(rest);
    return out;
}

// The same framing written plainly: each line cut at the first line end
// from its start, kept when its text is within the limit; the unfinished
// rest kept when it could still become such a line.
std::vector<std::string> Expected(std::string_view bytes, const Framing& f)
{
    std::vector<std::string> out;
    if (f.LineEnd.empty()) {
        if (bytes.size() < f.Effective() && !bytes.empty()) out.emplace_back(bytes);
        return out;
    }
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t at = bytes.find(f.LineEnd, pos);
        if (at == std::string_view::npos) {
            if (bytes.size() - pos < f.Effective() + f.LineEnd.size()) out.emplace_back(bytes.substr(pos));
            break;
        }
        if (at - pos <= f.Effective()) out.emplace_back(bytes.substr(pos, at + f.LineEnd.size() - pos));
        pos = at + f.LineEnd.size();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::fuzz::FuzzInput in(data, size);
    static const char* const kLineEnds[] = {"\r\n", "\n", "", "\r\n\r\n", "aab"};
    Framing f;
    const std::uint8_t choice = in.Byte();
    f.LineEnd = choice < 250 ? kLineEnds[choice % 5] : in.Bytes(1 + choice % 3);
    f.Limit = in.Byte() % 64;
    std::minstd_rand splits(in.Number(2));
    const std::string bytes = in.Rest();
    const std::size_t limit = f.Effective();
    const std::vector<std::string> whole = Frame(bytes, f, nullptr);
    const std::vector<std::string> split = Frame(bytes, f, &splits);
    QEL_FUZZ_CHECK(whole == split);

    QEL_FUZZ_CHECK(whole == Expected(bytes, f));
    for (const std::string& out : split) QEL_FUZZ_CHECK(out.size() <= limit + f.LineEnd.size());
    return 0;
}
