#pragma once
// How a line of the activity log (or the system log) is made: its shape by
// kind, its control bytes shown, its length bounded; and how many lines one
// source may have written a second. Pure: the time comes from the caller.
//
//   kind        shape                  lines of that kind
//   Bare        text                   "Command Socket Connected.", "Output Client Error",
//                                      "EXCEPTION ERROR:...", "[Local IPs [i]=..."
//   TimeAtEnd   text + time            the banners "---- [] ---- Qel_Corvane started at: ",
//                                      "... shutdown at: ", "... Input Log created at: ",
//                                      and "1 OutputServer (...) [...]  Connected at: "
//   Stamped     "[" time "] " + text   time-outs, redirects, the scan, and every line
//                                      the service adds of its own (failures, refusals)

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

enum class TLogKind { Bare, TimeAtEnd, Stamped };
// Where a line goes.
enum class TLogTo { Activity, System, Both };

// The longest line the logs take, in bytes of its text as shown; what is
// longer is cut there and the rest counted, so that no peer can make one
// line of the log as large as what it sends.
inline constexpr std::size_t LogLineLimit = 1024;

// The text as one log line of kind: every byte below 32 shown as \xNN (no
// peer text can start a line of its own), cut at limit on a whole character
// with " ... (N more bytes not written)" behind, in the kind's shape.
std::string ShapeLogLine(TLogKind kind, std::string_view text, std::string_view stamp,
                         std::size_t limit = LogLineLimit);

// Lines per source and second; the rest are counted, and said in one line
// per source when asked (at every tick).
class TLogRate {
public:
    using Clock = std::chrono::system_clock;
    explicit TLogRate(int perSecond) : perSecond_(perSecond) {}
    // Whether a line of source (named name, about what) may be written at now.
    bool Admit(const void* source, const char* about, const std::string& name, Clock::time_point now);
    // "name: N more lines about what not written" for each source that had
    // lines held back since the last call.
    std::vector<std::string> TakeSummaries();

private:
    struct Entry {
        std::string Name;
        Clock::time_point Second{};
        int Written = 0;
        int Unwritten = 0;
    };
    int perSecond_;
    std::map<std::pair<const void*, std::string_view>, Entry> entries_;
};

}  // namespace qel
