// The relay end to end on loopback, against the floor and two general tools,
// all in one run. Each round and shape (1:1 = feed to upstream, 1:10 = feed
// to upstream and ten consumers) starts fresh relay processes side by side:
// the floor, Qel_Corvane and a reference tool. Each phase goes to them in
// slices that take turns, so that the machine's other work falls on all of
// them alike. For each relay:
//   - latency of lines sent at a steady rate, one write each (p50/p99/max);
//   - lines per second reaching the slowest sink while the feed floods;
//   - its CPU time per line over the flood and at the steady rate;
//   - its peak resident memory before any traffic and after both phases;
//   - lines lost, duplicated or reordered at any sink.
// Each figure of ours is divided by the floor's of the same round, and the
// median of the rounds is reported.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchNet.h"
#include "bench/BenchProcess.h"
#include "bench/RelayHarness.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
    long FloodLines = 1'000'000;
    // Six seconds at the default rate: over two, one preemption moved a
    // round's paced CPU per line by a tenth.
    long PacedLines = 60'000;
    double Rate = 10'000;
    // Lines the feed may be ahead of the slowest sink while flooding: 2 MB,
    // half the relay's send limit per output, so no consumer is dropped for
    // being slower than the feed.
    long Window = 25'000;
    int Rounds = 3;
    // Turns each relay gets in the flood: more turns spread the machine's
    // other work more evenly over the relays.
    int FloodSlices = 5;
    int Consumers = 10;
    std::string Only;  // run just this relay (and the floor)
    bool Ascii = false;  // lines without their code-page letter
    std::string CorvanePath = QEL_CORVANE;
    std::string FloorPath = QEL_FLOOR_RELAY;
};

enum class Relay { Floor, Corvane, Socat, Ncat };

const char* Name(Relay relay)
{
    switch (relay) {
    case Relay::Floor: return "floor";
    case Relay::Corvane: return "Qel_Corvane";
    case Relay::Socat: return "socat -u";
    case Relay::Ncat: return "ncat --broker";
    }
    return "?";
}

// Short name for files and --only.
const char* Key(Relay relay)
{
    switch (relay) {
    case Relay::Floor: return "floor";
    case Relay::Corvane: return "corvane";
    case Relay::Socat: return "socat";
    case Relay::Ncat: return "ncat";
    }
    return "?";
}

struct Measurement {
    bool Ok = false;
    std::string Failure;
    double LinesPerSecond = 0;
    double P50Us = 0, P99Us = 0, MaxUs = 0;
    double CpuUsPerLine = 0;
    double StatCpuUsPerLine = 0;  // the same from /proc/<pid>/stat, in 10 ms steps
    double PacedCpuUsPerLine = 0;  // at the steady rate: one line per read
    // The floor's, paced beside this relay (the ratios' denominators).
    double FloorP99Us = 0, FloorPacedCpuUsPerLine = 0;
    double Rate = 0;
    double IdleRssMb = 0, PeakRssMb = 0;
    // Per sink (upstream first), both phases together.
    std::vector<SinkCount> Sinks;
    long Lost = 0, Duplicated = 0, Reordered = 0;  // of the worst sink
};

std::string RegistryFor(std::uint16_t feed, std::uint16_t upstream, std::uint16_t output, std::uint16_t command)
{
    // An hour: the upstream sink sends nothing and must not be timed out.
    return CorvaneRegistry(feed, upstream, output, command, "\"TimeOut\"=dword:00000e10\r\n");
}

// One relay of a round: its process, its lane in the harness, its figures.
struct Subject {
    Relay Who = Relay::Floor;
    std::optional<ChildProcess> Child;
    int Lane = -1;
    bool Active = false;  // connected and not stalled
    Measurement M;
};

// Starts the relay, connects its feed and sinks and proves them with a probe
// line. The relay's output goes to log; its files (if any) to home. Throws
// when the relay does not come up.
void Start(Subject& s, int consumers, const Options& options, const std::filesystem::path& home,
           const std::string& log, RelayHarness& harness)
{
    int feed = -1;
    std::vector<int> sinks;
    if (s.Who == Relay::Ncat) {
        // The broker only listens: the feed connects in like every sink.
        const std::uint16_t port = FreeLoopbackPort();
        s.Child.emplace("ncat", std::vector<std::string>{"--broker", "--listen", "127.0.0.1", std::to_string(port)},
                        ChildProcess::Environment{}, log);
        feed = ConnectLoopback(port, 10s);
        for (int i = 0; i <= consumers && feed >= 0; ++i) sinks.push_back(ConnectLoopback(port, 10s));
    } else {
        const int feedListener = ListenLoopback();
        const int upstreamListener = ListenLoopback();
        const std::uint16_t feedPort = LocalPort(feedListener);
        const std::uint16_t upstreamPort = LocalPort(upstreamListener);
        const std::uint16_t outputPort = FreeLoopbackPort();
        if (s.Who == Relay::Corvane) {
            std::filesystem::create_directories(home);
            const auto registry = home / "HKLM.reg";
            std::ofstream(registry, std::ios::binary)
                << RegistryFor(feedPort, upstreamPort, outputPort, FreeLoopbackPort());
            s.Child.emplace(options.CorvanePath, std::vector<std::string>{},
                            ChildProcess::Environment{{"QEL_REGISTRY", registry.string()},
                                                      {"QEL_CORVANE_HOME", home.string()},
                                                      {"QEL_CODEPAGE", "1252"}},
                            log);
        } else if (s.Who == Relay::Floor) {
            s.Child.emplace(options.FloorPath,
                            std::vector<std::string>{std::to_string(feedPort), std::to_string(upstreamPort),
                                                     std::to_string(outputPort)},
                            ChildProcess::Environment{}, log);
        } else {
            s.Child.emplace("socat",
                            std::vector<std::string>{"-u", "TCP:127.0.0.1:" + std::to_string(feedPort),
                                                     "TCP:127.0.0.1:" + std::to_string(upstreamPort)},
                            ChildProcess::Environment{}, log);
        }
        // The relay dials the feed first, the upstream after (Qel_Corvane at
        // its next one-second tick).
        feed = AcceptWithin(feedListener, 10s);
        sinks.push_back(AcceptWithin(upstreamListener, 10s));
        for (int i = 0; i < consumers; ++i) sinks.push_back(ConnectLoopback(outputPort, 10s));
        ::close(feedListener);
        ::close(upstreamListener);
    }
    if (feed < 0 || std::count(sinks.begin(), sinks.end(), -1) > 0) {
        if (feed >= 0) ::close(feed);
        for (int fd : sinks)
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("its connections were not made (see " + log + ")");
    }
    s.Lane = harness.AddLane(feed, std::move(sinks));
    if (!harness.Probe(s.Lane, 10s)) throw std::runtime_error("a probe line did not reach every sink");
    s.Active = true;
}

void AddCounts(Measurement& m, const PhaseResult& phase)
{
    m.Sinks.resize(phase.Sinks.size());
    for (std::size_t i = 0; i < phase.Sinks.size(); ++i) {
        SinkCount& sum = m.Sinks[i];
        sum.Lost += phase.Sinks[i].Lost;
        sum.Duplicated += phase.Sinks[i].Duplicated;
        sum.Reordered += phase.Sinks[i].Reordered;
        sum.Closed = sum.Closed || phase.Sinks[i].Closed;
        m.Lost = std::max(m.Lost, sum.Lost);
        m.Duplicated = std::max(m.Duplicated, sum.Duplicated);
        m.Reordered = std::max(m.Reordered, sum.Reordered);
    }
}

// The flood in slices that take turns between the relays (the first relay
// of each turn changes too), adding up each relay's CPU time over its own
// slices. A relay whose slice stalls is left out of the rest.
void Flood(std::vector<Subject>& subjects, RelayHarness& harness, const Options& options)
{
    const long slice = (options.FloodLines + options.FloodSlices - 1) / options.FloodSlices;
    const std::size_t n = subjects.size();
    for (int turn = 0; turn < options.FloodSlices; ++turn) {
        for (std::size_t k = 0; k < n; ++k) {
            Subject& s = subjects[(static_cast<std::size_t>(turn) + k) % n];
            if (!s.Active) continue;
            const double before = s.Child->CpuSeconds();
            const bool ok = harness.FloodSlice(s.Lane, slice, options.Window, 5s);
            s.M.CpuUsPerLine += s.Child->CpuSeconds() - before;
            if (!ok) {
                s.Active = false;
                s.M.Failure = "the flood stalled";
            }
        }
    }
}

// Measures the relays of one shape side by side: all started, connected and
// probed first, then each phase sent to them in alternating slices.
std::vector<Measurement> MeasureShape(const std::vector<Relay>& relays, int consumers, int round,
                                      const Options& options, const std::filesystem::path& dir)
{
    RelayHarness harness(options.Ascii);
    std::vector<Subject> subjects(relays.size());
    for (std::size_t i = 0; i < relays.size(); ++i) {
        Subject& s = subjects[i];
        s.Who = relays[i];
        const std::string name =
            std::string(Key(s.Who)) + "-" + std::to_string(consumers) + "-" + std::to_string(round);
        try {
            Start(s, consumers, options, dir / name, (dir / (name + ".log")).string(), harness);
            s.M.IdleRssMb = static_cast<double>(s.Child->PeakRssKb()) / 1024.0;
        } catch (const std::exception& e) {
            s.M.Failure = e.what();
        }
    }

    // Steady lines to the floor and one other relay at a time, side by side:
    // with a third relay, its eleven streams on top and the bench's one reader
    // crowd two cores, and the tail then measures the wait for a core.
    const auto pace = [&](std::initializer_list<Subject*> pair) {
        harness.BeginPhase('R', options.PacedLines);
        std::vector<int> lanes;
        std::vector<double> cpuBefore;
        for (Subject* s : pair) {
            lanes.push_back(s->Lane);
            cpuBefore.push_back(s->Child->CpuSeconds());
        }
        harness.Paced(lanes, options.Rate, 2s);
        std::vector<Measurement> paced;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            Subject& s = **(pair.begin() + i);
            const PhaseResult result = harness.Result(s.Lane);
            Measurement& m = paced.emplace_back();
            m.Rate = options.Rate;
            m.PacedCpuUsPerLine = (s.Child->CpuSeconds() - cpuBefore[i]) * 1e6 / static_cast<double>(options.PacedLines);
            m.P50Us = static_cast<double>(result.P50Ns) / 1e3;
            m.P99Us = static_cast<double>(result.P99Ns) / 1e3;
            m.MaxUs = static_cast<double>(result.MaxNs) / 1e3;
            m.Ok = result.Complete;
            AddCounts(s.M, result);
        }
        return paced;
    };
    const auto take = [](Measurement& into, const Measurement& paced) {
        into.Rate = paced.Rate;
        into.PacedCpuUsPerLine = paced.PacedCpuUsPerLine;
        into.P50Us = paced.P50Us;
        into.P99Us = paced.P99Us;
        into.MaxUs = paced.MaxUs;
        into.Ok = paced.Ok;
    };
    Subject& floor = subjects.front();
    bool floorPaced = false;
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        Subject& s = subjects[i];
        if (!s.Active) continue;
        if (!floor.Active) {
            take(s.M, pace({&s}).front());
            continue;
        }
        const std::vector<Measurement> paced = pace({&floor, &s});
        // The floor's own figures are those of its first pair.
        if (!floorPaced) take(floor.M, paced[0]);
        floorPaced = true;
        floor.M.Ok = floor.M.Ok && paced[0].Ok;
        take(s.M, paced[1]);
        s.M.FloorP99Us = paced[0].P99Us;
        s.M.FloorPacedCpuUsPerLine = paced[0].PacedCpuUsPerLine;
    }
    if (floor.Active && !floorPaced) take(floor.M, pace({&floor}).front());

    // The flood to one relay at a time.
    harness.BeginPhase('F', options.FloodLines);
    std::vector<double> statBefore;
    for (Subject& s : subjects) statBefore.push_back(s.Active ? s.Child->StatCpuSeconds() : 0);
    Flood(subjects, harness, options);
    std::vector<Measurement> measured;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        Subject& s = subjects[i];
        if (s.Lane >= 0) {
            const PhaseResult flood = harness.Result(s.Lane);
            const double lines = static_cast<double>(options.FloodLines);
            s.M.LinesPerSecond = flood.SlowestLinesPerSecond;
            s.M.CpuUsPerLine *= 1e6 / lines;
            // Over the whole phase, the idle turns included: stat has no finer grain.
            s.M.StatCpuUsPerLine = (s.Child->StatCpuSeconds() - statBefore[i]) * 1e6 / lines;
            s.M.PeakRssMb = static_cast<double>(s.Child->PeakRssKb()) / 1024.0;
            AddCounts(s.M, flood);
            s.M.Ok = s.M.Ok && flood.Complete && s.M.Failure.empty();
            if (!s.M.Ok && s.M.Failure.empty()) s.M.Failure = "lines lost";
        }
        if (s.Child) s.Child->Stop();
        measured.push_back(s.M);
    }
    return measured;
}

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Row {
    int Consumers;  // 0 for 1:1
    Relay Who;
    std::string Shape() const { return "1:" + std::to_string(std::max(Consumers, 1)); }
    std::vector<Measurement> Rounds;
    // Per round, ours divided by the floor's of the same round.
    std::vector<double> Throughput, Cpu, PacedCpu, P99;
};

void PrintRound(const Row& row, const Measurement& m, int round)
{
    std::printf("  %-4s %-13s round %d: ", row.Shape().c_str(), Name(row.Who), round);
    if (!m.Failure.empty() && m.LinesPerSecond == 0) {
        std::printf("FAILED: %s\n", m.Failure.c_str());
        return;
    }
    std::printf("%9.0f lines/s  cpu %.3f us/line (stat %.3f)  at %.0f/s: p50 %.1f p99 %.1f max %.1f us, "
                "cpu %.2f us/line  rss %.1f/%.1f MB  lost %ld dup %ld reord %ld%s\n",
                m.LinesPerSecond, m.CpuUsPerLine, m.StatCpuUsPerLine, m.Rate, m.P50Us, m.P99Us, m.MaxUs,
                m.PacedCpuUsPerLine, m.IdleRssMb, m.PeakRssMb, m.Lost, m.Duplicated, m.Reordered,
                m.Failure.empty() ? "" : ("  " + m.Failure).c_str());
    if (m.Lost + m.Duplicated + m.Reordered > 0) {
        for (std::size_t i = 0; i < m.Sinks.size(); ++i) {
            const SinkCount& s = m.Sinks[i];
            std::printf("        sink %zu (%s): lost %ld dup %ld reord %ld%s\n", i, i == 0 ? "upstream" : "consumer",
                        s.Lost, s.Duplicated, s.Reordered, s.Closed ? ", closed by the relay" : "");
        }
    }
    std::fflush(stdout);
}

double MedianOf(const Row& row, double Measurement::*figure)
{
    std::vector<double> values;
    for (const Measurement& m : row.Rounds) values.push_back(m.*figure);
    return Median(values);
}

long WorstOf(const Row& row, long Measurement::*count)
{
    long worst = 0;
    for (const Measurement& m : row.Rounds) worst = std::max(worst, m.*count);
    return worst;
}

// The median of the rounds' ratios and, after several rounds, their spread
// (lowest-highest): a regression shows as a median that moves beyond it.
std::string Ratio(const std::vector<double>& ratios)
{
    if (ratios.empty()) return "-";
    char text[64];
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    if (ratios.size() == 1)
        std::snprintf(text, sizeof text, "%.2fx", Median(ratios));
    else
        std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", Median(ratios), *low, *high);
    return text;
}

void PrintSummary(const std::vector<Row>& rows)
{
    std::printf("\nMedians of the rounds; each ratio is the median of the per-round ratios to the floor, with\n"
                "their lowest and highest in brackets.\n\n");
    std::printf("| shape | relay | flood: lines/s, slowest sink | vs floor | flood: CPU us/line | vs floor "
                "| paced: p50 us | p99 us | max us | p99 vs floor | paced: CPU us/line | vs floor "
                "| RSS idle MB | RSS peak MB | lost/dup/reord, worst sink |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %.0f | %s | %.3f | %s | %.1f | %.1f | %.1f | %s | %.2f | %s | %.1f | %.1f "
                    "| %ld/%ld/%ld |\n",
                    row.Shape().c_str(), Name(row.Who), MedianOf(row, &Measurement::LinesPerSecond),
                    Ratio(row.Throughput).c_str(), MedianOf(row, &Measurement::CpuUsPerLine), Ratio(row.Cpu).c_str(),
                    MedianOf(row, &Measurement::P50Us), MedianOf(row, &Measurement::P99Us),
                    MedianOf(row, &Measurement::MaxUs), Ratio(row.P99).c_str(),
                    MedianOf(row, &Measurement::PacedCpuUsPerLine), Ratio(row.PacedCpu).c_str(),
                    MedianOf(row, &Measurement::IdleRssMb), MedianOf(row, &Measurement::PeakRssMb),
                    WorstOf(row, &Measurement::Lost), WorstOf(row, &Measurement::Duplicated),
                    WorstOf(row, &Measurement::Reordered));
    }
}

// The targets, each checked on the median of the rounds.
int PrintTargets(const std::vector<Row>& rows)
{
    int missed = 0;
    const auto check = [&](const std::string& what, double value, const char* unit, bool met,
                           const std::vector<double>* ratios = nullptr) {
        std::printf("  %-52s %7.2f%-3s %-6s %s\n", what.c_str(), value, unit, met ? "met" : "MISSED",
                    ratios != nullptr && ratios->size() > 1 ? ("spread " + Ratio(*ratios)).c_str() : "");
        missed += met ? 0 : 1;
    };
    std::printf("\nTargets for Qel_Corvane (medians of the rounds):\n");
    for (const Row& row : rows) {
        if (row.Who != Relay::Corvane || row.Throughput.empty()) continue;
        const bool one = row.Consumers == 0;
        const std::string shape = row.Shape() + ": ";
        const double throughput = Median(row.Throughput);
        const double cpu = Median(row.Cpu);
        const double p99 = Median(row.P99);
        const double pacedCpu = Median(row.PacedCpu);
        const double lost = static_cast<double>(WorstOf(row, &Measurement::Lost));
        const double idle = MedianOf(row, &Measurement::IdleRssMb);
        const double peak = MedianOf(row, &Measurement::PeakRssMb);
        check(shape + "flood throughput vs floor >= " + (one ? "0.9x" : "1.0x"), throughput, "x",
              throughput >= (one ? 0.9 : 1.0), &row.Throughput);
        check(shape + "flood CPU per line vs floor <= " + (one ? "1.5x" : "1.2x"), cpu, "x", cpu <= (one ? 1.5 : 1.2),
              &row.Cpu);
        check(shape + "paced latency p99 vs floor <= 1.2x", p99, "x", p99 <= 1.2, &row.P99);
        check(shape + "paced CPU per line vs floor <= 1.1x", pacedCpu, "x", pacedCpu <= 1.1, &row.PacedCpu);
        check(shape + "lines lost at any sink, any round = 0", lost, "", lost == 0);
        check(shape + "peak RSS idle < 8 MB", idle, " MB", idle < 8);
        if (!one) check(shape + "peak RSS over the run < 16 MB", peak, " MB", peak < 16);
    }
    return missed;
}

// The machine's load (other work shares its cores and moves the figures).
std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--lines N] [--paced-lines N] [--rate R] [--window N] [--rounds N] [--consumers N]\n"
                 "          [--flood-slices N]\n"
                 "          [--only corvane|socat|ncat] [--ascii]\n",
                 program);
    return 2;
}

int Main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ascii") {
            options.Ascii = true;
            continue;
        }
        if (i + 1 >= argc) return Usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--lines") options.FloodLines = std::atol(value);
        else if (arg == "--paced-lines") options.PacedLines = std::atol(value);
        else if (arg == "--rate") options.Rate = std::atof(value);
        else if (arg == "--window") options.Window = std::atol(value);
        else if (arg == "--rounds") options.Rounds = std::atoi(value);
        else if (arg == "--flood-slices") options.FloodSlices = std::atoi(value);
        else if (arg == "--consumers") options.Consumers = std::atoi(value);
        else if (arg == "--only") options.Only = value;
        else return Usage(argv[0]);
    }
    if (options.FloodLines <= 0 || options.PacedLines <= 0 || options.Rate <= 0 || options.Window <= 0 ||
        options.Rounds <= 0 || options.FloodSlices <= 0 || options.Consumers < 1)
        return Usage(argv[0]);

    char pattern[] = "/tmp/qel-relay-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const auto wanted = [&](Relay relay) { return options.Only.empty() || options.Only == Key(relay); };

    // Each shape starts with its floor; the others are divided by it.
    std::vector<Row> rows;
    for (const int consumers : {0, options.Consumers}) {
        rows.push_back({consumers, Relay::Floor, {}, {}, {}, {}, {}});
        if (wanted(Relay::Corvane)) rows.push_back({consumers, Relay::Corvane, {}, {}, {}, {}, {}});
        // socat copies one stream to one peer; ncat's broker fans out.
        const Relay reference = consumers == 0 ? Relay::Socat : Relay::Ncat;
        if (wanted(reference) && OnPath(consumers == 0 ? "socat" : "ncat"))
            rows.push_back({consumers, reference, {}, {}, {}, {}, {}});
    }

    std::printf("Relay on loopback: %ld lines flooded (window %ld lines), %ld lines paced at %.0f lines/s, "
                "%s, %d rounds; load average %s\n",
                options.FloodLines, options.Window, options.PacedLines, options.Rate,
                options.Ascii ? "plain ASCII" : "one 1252 letter per line", options.Rounds, LoadAverage().c_str());
    for (int round = 1; round <= options.Rounds; ++round) {
        for (const int consumers : {0, options.Consumers}) {
            std::vector<Relay> relays;
            std::vector<Row*> shapeRows;
            for (Row& row : rows) {
                if (row.Consumers != consumers) continue;
                relays.push_back(row.Who);
                shapeRows.push_back(&row);
            }
            const std::vector<Measurement> measured = MeasureShape(relays, consumers, round, options, dir);
            // The floor comes first in every shape.
            const Measurement& floor = measured.front();
            for (std::size_t i = 0; i < measured.size(); ++i) {
                Row& row = *shapeRows[i];
                const Measurement& m = measured[i];
                row.Rounds.push_back(m);
                PrintRound(row, m, round);
                if (i == 0 || !floor.Ok || m.LinesPerSecond <= 0) continue;
                row.Throughput.push_back(m.LinesPerSecond / floor.LinesPerSecond);
                row.Cpu.push_back(m.CpuUsPerLine / floor.CpuUsPerLine);
                row.PacedCpu.push_back(m.PacedCpuUsPerLine / m.FloorPacedCpuUsPerLine);
                row.P99.push_back(m.P99Us / m.FloorP99Us);
                std::printf("  %-4s %-13s round %d: vs floor: lines/s %.2fx, flood cpu %.2fx, p99 %.2fx, "
                            "paced cpu %.2fx\n",
                            row.Shape().c_str(), Name(row.Who), round, row.Throughput.back(), row.Cpu.back(),
                            row.P99.back(), row.PacedCpu.back());
            }
        }
    }
    PrintSummary(rows);
    const int missed = PrintTargets(rows);
    std::printf("\nLoad average at the end: %s\n", LoadAverage().c_str());
    const bool failed = std::any_of(rows.begin(), rows.end(), [](const Row& row) {
        return std::any_of(row.Rounds.begin(), row.Rounds.end(), [](const Measurement& m) { return !m.Ok; });
    });
    if (failed) {
        std::printf("\nThe relays' output is kept in %s\n", dir.c_str());
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return missed == 0 && !failed ? 0 : 1;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv)
{
    try {
        return qel::bench::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }
}
