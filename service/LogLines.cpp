/*
 * Shapes one log line and limits how often lines may be written. ShapeLogLine escapes control
 * bytes, cuts long text and adds the stamp in the shape set by the kind. TLogRate keeps one
 * counter for each (source, about) pair, resetting it each second. TakeSummaries reports the lines
 * that were held back and resets that count.
 */
#include "service/LogLines.h"

namespace qel {

namespace {

// A byte that continues a UTF-8 character: a cut never falls before one.
bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string ShapeLogLine(TLogKind kind, std::string_view text, std::string_view stamp, std::size_t limit)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    if (kind == TLogKind::Stamped) line.append("[").append(stamp).append("] ");
    const std::size_t start = line.size();
    std::size_t taken = 0;
    // A control byte takes four bytes (\xNN). The limit is checked before each byte, but a
    // continuation byte never stops the loop, so a character already begun is finished. With a
    // limit of 10 and 12 plain bytes, 10 are kept, followed by " ... (2 more bytes not written)".
    for (; taken < text.size(); ++taken) {
        const auto byte = static_cast<unsigned char>(text[taken]);
        const std::size_t width = byte < 32 ? 4 : 1;
        if (line.size() - start + width > limit && !Continues(text[taken])) break;
        if (byte >= 32) {
            line += text[taken];
        } else {
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 15];
        }
    }
    if (taken < text.size()) line += " ... (" + std::to_string(text.size() - taken) + " more bytes not written)";
    if (kind == TLogKind::TimeAtEnd) line.append(stamp);
    return line;
}

bool TLogRate::Admit(const void* source, const char* about, const std::string& name, Clock::time_point now)
{
    Entry& entry = entries_[{source, about}];
    // The window restarts after one second, or whenever the clock has moved backwards.
    if (now - entry.Second >= std::chrono::seconds(1) || now < entry.Second) {
        entry.Second = now;
        entry.Written = 0;
    }
    if (entry.Written >= perSecond_) {
        entry.Name = name;
        ++entry.Unwritten;
        return false;
    }
    ++entry.Written;
    return true;
}

std::vector<std::string> TLogRate::TakeSummaries()
{
    std::vector<std::string> lines;
    for (auto& [key, entry] : entries_) {
        if (entry.Unwritten == 0) continue;
        lines.push_back(entry.Name + ": " + std::to_string(entry.Unwritten) + " more lines about " +
                        std::string(key.second) + " not written");
        // Only the count is reset. The entry stays in the map, so its window and name carry over
        // to the next call.
        entry.Unwritten = 0;
    }
    return lines;
}

}  // namespace qel
