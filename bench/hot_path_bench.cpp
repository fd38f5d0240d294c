// The pieces a feed line and a command line pass through, one at a time:
// code-page decoding and UTF-8 encoding, line framing, and the command
// interpreter's keyword table (alone, and with a command connection around it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CodePage.h"
#include "platform/net/EventLoop.h"
#include "platform/net/LineBuffer.h"
#include "platform/net/WSocket.h"
#include "service/Corvane.h"

namespace qel::bench {
namespace {

// 80 bytes with the CR LF, as a scoreboard feed sends them.
const std::string kAsciiLine =
    "$L,1042,17,42,1:23.456,Rennbahn Oerlikon,Car 17 Mueller Team Blau,Green      \r\n";
// The same with five bytes of code page 1252 (u and o umlauts, e acute, en
// dash, euro sign), three of them outside Latin 1.
const std::string kAccentLine =
    "$L,1042,17,42,1:23.456,Rennbahn Z\xFCrich,Car 17 M\xFCller \xE9quipe Bl\xF6 \x96 \x80 5,Green  \r\n";

const std::string& LineOf(int kind) { return kind == 0 ? kAsciiLine : kAccentLine; }
const char* LabelOf(int kind) { return kind == 0 ? "ascii" : "accents"; }

// 1252 bytes to code points.
void BM_Decode1252(benchmark::State& state)
{
    const CodePage page(1252);
    const std::string& line = LineOf(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(page.Decode(line));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(LabelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Decode1252)->Arg(0)->Arg(1);

// Code points to UTF-8.
void BM_EncodeUtf8(benchmark::State& state)
{
    const CodePage utf8(65001);
    const std::u32string text = CodePage(1252).Decode(LineOf(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(utf8.Encode(text));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(LabelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_EncodeUtf8)->Arg(0)->Arg(1);

// 1252 to UTF-8 in one pass, appended to a reused buffer (command lines).
void BM_AppendUtf8(benchmark::State& state)
{
    const CodePage page(1252);
    const std::string& line = LineOf(static_cast<int>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        out.clear();
        page.AppendUtf8(line, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(LabelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AppendUtf8)->Arg(0)->Arg(1);

// What the relay does with one read of a busy feed: 800 lines (64,000
// bytes) to UTF-8 at once; the figure is per line. "accents" has one 1252
// letter in each line, as the end-to-end bench sends.
void BM_Utf8ViewOfARead(benchmark::State& state)
{
    const CodePage page(1252);
    std::string line = kAsciiLine;
    if (state.range(0) == 1) line[40] = '\xFC';
    std::string read;
    for (int i = 0; i < 800; ++i) read += line;
    std::string scratch;
    for (auto _ : state) benchmark::DoNotOptimize(page.Utf8View(read, scratch).data());
    state.SetItemsProcessed(state.iterations() * 800);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
    state.SetLabel(LabelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Utf8ViewOfARead)->Arg(0)->Arg(1);

// UTF-8 back to 1252 (command replies and the registration line).
void BM_FromUtf8(benchmark::State& state)
{
    const CodePage page(1252);
    const std::string utf8 = page.ToUtf8(LineOf(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(page.FromUtf8(utf8));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(LabelOf(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_FromUtf8)->Arg(0)->Arg(1);

// Reads of range(0) bytes cut into CR LF lines by the socket layer's buffer;
// a line is usually split across two reads, as it is on a real connection.
void BM_LineFraming(benchmark::State& state)
{
    const auto readSize = static_cast<std::size_t>(state.range(0));
    std::string stream;
    while (stream.size() < 4 * readSize) stream += kAsciiLine;
    net::LineBuffer buffer;
    std::size_t at = 0;
    std::int64_t lines = 0;
    for (auto _ : state) {
        const auto room = buffer.Prepare(readSize);
        const std::size_t n = std::min(readSize, stream.size() - at);
        std::memcpy(room.data(), stream.data() + at, n);
        buffer.Commit(n);
        at = at + n == stream.size() ? 0 : at + n;
        std::string_view line;
        while (buffer.NextLine("\r\n", 64 * 1024, line)) {
            benchmark::DoNotOptimize(line.data());
            ++lines;
        }
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(readSize));
}
BENCHMARK(BM_LineFraming)->Arg(16 * 1024)->Arg(64 * 1024);

// A trimmed command line against the keyword table, nothing else.
void BM_FindCommand(benchmark::State& state, const char* line)
{
    const std::string text = line;
    for (auto _ : state) benchmark::DoNotOptimize(TQelCorvane::FindCommand(text));
    state.SetItemsProcessed(state.iterations());
}
// The first keyword of the table.
BENCHMARK_CAPTURE(BM_FindCommand, first, "$RELOAD");
// A keyword half way down.
BENCHMARK_CAPTURE(BM_FindCommand, middle, "$DISABLE ACTIVITYLOG");
// The last keyword.
BENCHMARK_CAPTURE(BM_FindCommand, last, "$TOGGLEREFRESH");
// None matches: every keyword is tried.
BENCHMARK_CAPTURE(BM_FindCommand, unknown, "$NOSUCH COMMAND 1 2 3");

// The command interpreter in-process: the module on its own loop, a command
// client on the same loop sending batches of one kind of line. Each batch
// ends with "$CODE", whose reply says that the batch has been handled; the
// figure is per line and includes framing, decoding, trimming, the keyword
// table and any reply.
class CommandChannel {
public:
    CommandChannel() : client_(loop_, "BenchCommandClient")
    {
        char pattern[] = "/tmp/qel-command-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        home_ = pattern;
        // The feed port is one nobody listens on; the tick is an hour away,
        // so nothing but the commands happens.
        std::ofstream(home_ / "HKLM.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n"
               "\"Input IP Address\"=\"127.0.0.1\"\r\n\"Input Port\"=\"9\"\r\n"
               "\"Output IP Address\"=\"127.0.0.1\"\r\n\"Output Port\"=\"9\"\r\n"
               "\"Command Address\"=\"127.0.0.1\"\r\n\"Command Port\"=\"0\"\r\n";
        TCorvaneOptions options;
        options.HomeDir = home_.string();
        options.RegistryPath = (home_ / "HKLM.reg").string();
        options.TickInterval = std::chrono::hours(1);
        options.LocalAddresses = [] { return std::vector<std::string>{}; };
        module_ = std::make_unique<TQelCorvane>(loop_, options);
        module_->StartService();
        client_.LineMode = true;
        client_.SetAddr("127.0.0.1");
        client_.SetPort(module_->CommandSocket.BoundPort());
        client_.OnDataAvailable = [this](net::TWSocket& sender, int) {
            ++replies_;
            if (sender.ReceivedLine().starts_with("[SOURCE:")) ++batchesDone_;
        };
        client_.Connect();
        // The banner says the module has taken the connection on.
        ready_ = PumpUntil([&] { return replies_ > 0; });
    }
    ~CommandChannel()
    {
        client_.Close();
        module_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    bool Ready() const { return ready_; }

    // Sends the batch and runs the loop until its end marker is answered.
    bool Run(const std::string& batch)
    {
        const long target = batchesDone_ + 1;
        client_.Send(batch);
        return PumpUntil([&] { return batchesDone_ >= target; });
    }

private:
    bool PumpUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Busy: a wait would put the loop's sleep into the figure.
            loop_.Poll();
        }
        return true;
    }

    std::filesystem::path home_;
    net::EventLoop loop_;
    std::unique_ptr<TQelCorvane> module_;
    net::TWSocket client_;
    long replies_ = 0;
    long batchesDone_ = 0;
    bool ready_ = false;
};

constexpr int kBatch = 1000;

void CommandLines(benchmark::State& state, const char* line)
{
    CommandChannel channel;
    if (!channel.Ready()) {
        state.SkipWithError("the command port did not answer");
        return;
    }
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch.append(line).append("\r\n");
    batch += "$CODE\r\n";
    for (auto _ : state) {
        if (!channel.Run(batch)) {
            state.SkipWithError("a batch was not answered in time");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// No "$": dropped before the table.
BENCHMARK_CAPTURE(CommandLines, not_a_command, "LAP 17 1:23.456");
// The second keyword; no reply.
BENCHMARK_CAPTURE(CommandLines, first_keywords, "$TIME");
// The last keyword of the table; one reply line.
BENCHMARK_CAPTURE(CommandLines, last_keyword, "$TOGGLEREFRESH");
// No keyword matches: the whole table, then one reply line.
BENCHMARK_CAPTURE(CommandLines, unknown, "$NOSUCH COMMAND 1 2 3");

}  // namespace
}  // namespace qel::bench

BENCHMARK_MAIN();
