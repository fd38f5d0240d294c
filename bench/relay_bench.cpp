// The relay end to end on loopback, against the floor and two general tools,
// all in one run. For each relay and each shape (1:1 = feed to upstream,
// 1:10 = feed to upstream and ten consumers) a fresh relay process is started
// and measured:
//   - latency of lines sent at a steady rate, one write each (p50/p99/max);
//   - lines per second reaching the slowest sink while the feed floods;
//   - the relay's CPU time per line over the flood (/proc/<pid>/stat);
//   - its peak resident memory before any traffic and after both phases;
//   - lines lost, duplicated or reordered at any sink.
// Every round measures the floor too; each figure of ours is divided by the
// floor's of the same round, and the median of the rounds is reported.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
    long PacedLines = 20'000;
    double Rate = 10'000;
    // Lines the feed may be ahead of the slowest sink while flooding: 2 MB,
    // half the relay's send limit per output, so no consumer is dropped for
    // being slower than the feed.
    long Window = 25'000;
    int Rounds = 3;
    int Consumers = 10;
    std::string Only;  // run just this relay (and the floor)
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

struct Measurement {
    bool Ok = false;
    std::string Failure;
    double LinesPerSecond = 0;
    double P50Us = 0, P99Us = 0, MaxUs = 0;
    double CpuUsPerLine = 0;
    double StatCpuUsPerLine = 0;  // the same from /proc/<pid>/stat, in 10 ms steps
    double IdleRssMb = 0, PeakRssMb = 0;
    long Lost = 0, Duplicated = 0, Reordered = 0;
};

std::string RegistryFor(std::uint16_t feed, std::uint16_t upstream, std::uint16_t output, std::uint16_t command)
{
    const auto value = [](const char* name, const std::string& text) {
        return "\"" + std::string(name) + "\"=\"" + text + "\"\r\n";
    };
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n" +
           value("Input IP Address", "127.0.0.1") + value("Input Port", std::to_string(feed)) +
           value("Output IP Address", "127.0.0.1") + value("Output Port", std::to_string(upstream)) +
           value("Output Server IP", "127.0.0.1") + value("Output Server Port", std::to_string(output)) +
           value("Command Address", "127.0.0.1") + value("Command Port", std::to_string(command)) +
           // An hour: the upstream sink sends nothing and must not be timed out.
           "\"TimeOut\"=dword:00000e10\r\n";
}

// One fresh relay process, its peers connected and proven by a probe line.
class Setup {
public:
    Setup(Relay relay, int consumers, const Options& options, const std::filesystem::path& dir)
    {
        const std::string log = (dir / (std::string(relay == Relay::Corvane ? "corvane" : "peer") + ".log")).string();
        int feed = -1;
        std::vector<int> sinks;
        if (relay == Relay::Ncat) {
            // The broker only listens: the feed connects in like every sink.
            const std::uint16_t port = FreeLoopbackPort();
            child_.emplace("ncat", std::vector<std::string>{"--broker", "--listen", "127.0.0.1", std::to_string(port)},
                           ChildProcess::Environment{}, log);
            feed = ConnectLoopback(port, 10s);
            for (int i = 0; i <= consumers && feed >= 0; ++i) sinks.push_back(ConnectLoopback(port, 10s));
        } else {
            const int feedListener = ListenLoopback();
            const int upstreamListener = ListenLoopback();
            const std::uint16_t feedPort = LocalPort(feedListener);
            const std::uint16_t upstreamPort = LocalPort(upstreamListener);
            const std::uint16_t outputPort = FreeLoopbackPort();
            if (relay == Relay::Corvane) {
                const auto registry = dir / "HKLM.reg";
                std::ofstream(registry, std::ios::binary)
                    << RegistryFor(feedPort, upstreamPort, outputPort, FreeLoopbackPort());
                child_.emplace(options.CorvanePath, std::vector<std::string>{},
                               ChildProcess::Environment{{"QEL_REGISTRY", registry.string()},
                                                         {"QEL_CORVANE_HOME", dir.string()},
                                                         {"QEL_CODEPAGE", "1252"}},
                               log);
            } else if (relay == Relay::Floor) {
                child_.emplace(options.FloorPath,
                               std::vector<std::string>{std::to_string(feedPort), std::to_string(upstreamPort),
                                                        std::to_string(outputPort)},
                               ChildProcess::Environment{}, log);
            } else {
                child_.emplace("socat",
                               std::vector<std::string>{"-u", "TCP:127.0.0.1:" + std::to_string(feedPort),
                                                        "TCP:127.0.0.1:" + std::to_string(upstreamPort)},
                               ChildProcess::Environment{}, log);
            }
            // The relay dials the feed first, the upstream after (Qel_Corvane
            // at its next one-second tick).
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
            throw std::runtime_error(std::string(Name(relay)) + ": its connections were not made (see " + log + ")");
        }
        harness_.emplace(feed, std::move(sinks));
        if (!harness_->Probe(10s))
            throw std::runtime_error(std::string(Name(relay)) + ": a probe line did not reach every sink");
    }

    ChildProcess& Child() { return *child_; }
    RelayHarness& Harness() { return *harness_; }

private:
    std::optional<ChildProcess> child_;
    std::optional<RelayHarness> harness_;
};

void AddCounts(Measurement& m, const PhaseResult& phase)
{
    for (const SinkCount& s : phase.Sinks) {
        m.Lost = std::max(m.Lost, s.Lost);
        m.Duplicated = std::max(m.Duplicated, s.Duplicated);
        m.Reordered = std::max(m.Reordered, s.Reordered);
    }
}

Measurement Measure(Relay relay, int consumers, const Options& options, const std::filesystem::path& dir)
{
    Measurement m;
    try {
        Setup setup(relay, consumers, options, dir);
        ChildProcess& child = setup.Child();
        m.IdleRssMb = static_cast<double>(child.PeakRssKb()) / 1024.0;

        const PhaseResult paced = setup.Harness().Paced(options.PacedLines, options.Rate, 2s);
        m.P50Us = static_cast<double>(paced.P50Ns) / 1e3;
        m.P99Us = static_cast<double>(paced.P99Ns) / 1e3;
        m.MaxUs = static_cast<double>(paced.MaxNs) / 1e3;
        AddCounts(m, paced);

        const double statBefore = child.StatCpuSeconds();
        const double cpuBefore = child.CpuSeconds();
        const PhaseResult flood = setup.Harness().Flood(options.FloodLines, options.Window, 5s);
        const double cpuAfter = child.CpuSeconds();
        const double statAfter = child.StatCpuSeconds();
        m.StatCpuUsPerLine = (statAfter - statBefore) * 1e6 / static_cast<double>(options.FloodLines);
        m.LinesPerSecond = flood.SlowestLinesPerSecond;
        m.CpuUsPerLine = (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(options.FloodLines);
        m.PeakRssMb = static_cast<double>(child.PeakRssKb()) / 1024.0;
        AddCounts(m, flood);
        m.Ok = paced.Complete && flood.Complete;
        if (!m.Ok) m.Failure = "lines lost";
        child.Stop();
    } catch (const std::exception& e) {
        m.Failure = e.what();
    }
    return m;
}

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Row {
    std::string Shape;
    Relay Who;
    std::vector<Measurement> Rounds;
    // Per round, ours divided by the floor's of the same round.
    std::vector<double> Throughput, Cpu, P99;
};

void PrintRound(const Row& row, const Measurement& m, int round)
{
    if (!m.Failure.empty() && m.LinesPerSecond == 0) {
        std::printf("  %-5s %-14s round %d: FAILED: %s\n", row.Shape.c_str(), Name(row.Who), round, m.Failure.c_str());
        return;
    }
    std::printf("  %-5s %-14s round %d: %9.0f lines/s  p50 %7.1f  p99 %7.1f  max %8.1f us  cpu %5.3f (stat %5.3f) us/line  "
                "rss %4.1f/%4.1f MB  lost %ld dup %ld reord %ld%s\n",
                row.Shape.c_str(), Name(row.Who), round, m.LinesPerSecond, m.P50Us, m.P99Us, m.MaxUs, m.CpuUsPerLine,
                m.StatCpuUsPerLine,
                m.IdleRssMb, m.PeakRssMb, m.Lost, m.Duplicated, m.Reordered,
                m.Failure.empty() ? "" : ("  " + m.Failure).c_str());
    std::fflush(stdout);
}

std::string Ratio(const std::vector<double>& ratios)
{
    if (ratios.empty()) return "     -";
    char text[32];
    std::snprintf(text, sizeof text, "%5.2fx", Median(ratios));
    return text;
}

void PrintSummary(const std::vector<Row>& rows)
{
    std::printf("\nMedians of the rounds; ratios are to the floor of the same round (median of the per-round ratios).\n\n");
    std::printf("| shape | relay | lines/s (slowest sink) | vs floor | p50 us | p99 us | max us | p99 vs floor | "
                "CPU us/line | vs floor | RSS idle MB | RSS peak MB | lost/dup/reord (worst sink) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row& row : rows) {
        std::vector<double> rate, p50, p99, max, cpu, idle, peak;
        long lost = 0, dup = 0, reord = 0;
        for (const Measurement& m : row.Rounds) {
            rate.push_back(m.LinesPerSecond);
            p50.push_back(m.P50Us);
            p99.push_back(m.P99Us);
            max.push_back(m.MaxUs);
            cpu.push_back(m.CpuUsPerLine);
            idle.push_back(m.IdleRssMb);
            peak.push_back(m.PeakRssMb);
            lost = std::max(lost, m.Lost);
            dup = std::max(dup, m.Duplicated);
            reord = std::max(reord, m.Reordered);
        }
        std::printf("| %s | %s | %.0f | %s | %.1f | %.1f | %.1f | %s | %.3f | %s | %.1f | %.1f | %ld/%ld/%ld |\n",
                    row.Shape.c_str(), Name(row.Who), Median(rate), Ratio(row.Throughput).c_str(), Median(p50),
                    Median(p99), Median(max), Ratio(row.P99).c_str(), Median(cpu), Ratio(row.Cpu).c_str(),
                    Median(idle), Median(peak), lost, dup, reord);
    }
}

// The targets, each checked on the median of the rounds.
int PrintTargets(const std::vector<Row>& rows)
{
    int missed = 0;
    const auto check = [&](const std::string& what, double value, bool met, const char* unit) {
        std::printf("  %-48s %8.2f%s  %s\n", what.c_str(), value, unit, met ? "met" : "MISSED");
        missed += met ? 0 : 1;
    };
    std::printf("\nTargets (Qel_Corvane):\n");
    for (const Row& row : rows) {
        if (row.Who != Relay::Corvane || row.Throughput.empty()) continue;
        const bool one = row.Shape == "1:1";
        std::vector<double> idle, peak;
        long lost = 0;
        for (const Measurement& m : row.Rounds) {
            idle.push_back(m.IdleRssMb);
            peak.push_back(m.PeakRssMb);
            lost = std::max(lost, m.Lost);
        }
        const double minThroughput = one ? 0.9 : 1.0;
        const double maxCpu = one ? 1.5 : 1.2;
        check(row.Shape + " throughput vs floor >= " + (one ? "0.9x" : "1.0x"), Median(row.Throughput),
              Median(row.Throughput) >= minThroughput, "x");
        check(row.Shape + " CPU per line vs floor <= " + (one ? "1.5x" : "1.2x"), Median(row.Cpu),
              Median(row.Cpu) <= maxCpu, "x");
        check(row.Shape + " latency p99 at 10k lines/s vs floor <= 1.2x", Median(row.P99), Median(row.P99) <= 1.2, "x");
        check(row.Shape + " lines lost (worst sink, any round) = 0", static_cast<double>(lost), lost == 0, "");
        check(row.Shape + " peak RSS idle < 8 MB", Median(idle), Median(idle) < 8, " MB");
        if (!one) check(row.Shape + " peak RSS during the run < 16 MB", Median(peak), Median(peak) < 16, " MB");
    }
    return missed;
}

int Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--lines N] [--paced-lines N] [--rate R] [--window N] [--rounds N] [--consumers N]\n"
                 "          [--only corvane|socat|ncat]\n",
                 program);
    return 2;
}

int Main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--lines") options.FloodLines = std::atol(value);
        else if (arg == "--paced-lines") options.PacedLines = std::atol(value);
        else if (arg == "--rate") options.Rate = std::atof(value);
        else if (arg == "--window") options.Window = std::atol(value);
        else if (arg == "--rounds") options.Rounds = std::atoi(value);
        else if (arg == "--consumers") options.Consumers = std::atoi(value);
        else if (arg == "--only") options.Only = value;
        else return Usage(argv[0]);
    }
    if (options.FloodLines <= 0 || options.PacedLines <= 0 || options.Rate <= 0 || options.Window <= 0 ||
        options.Rounds <= 0 || options.Consumers < 1)
        return Usage(argv[0]);

    char pattern[] = "/tmp/qel-relay-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const std::string fan = "1:" + std::to_string(options.Consumers);
    const auto wanted = [&](const char* key) { return options.Only.empty() || options.Only == key; };

    std::vector<Row> rows;
    rows.push_back({"1:1", Relay::Floor, {}, {}, {}, {}});
    if (wanted("corvane")) rows.push_back({"1:1", Relay::Corvane, {}, {}, {}, {}});
    if (wanted("socat") && OnPath("socat")) rows.push_back({"1:1", Relay::Socat, {}, {}, {}, {}});
    rows.push_back({fan, Relay::Floor, {}, {}, {}, {}});
    if (wanted("corvane")) rows.push_back({fan, Relay::Corvane, {}, {}, {}, {}});
    if (wanted("ncat") && OnPath("ncat")) rows.push_back({fan, Relay::Ncat, {}, {}, {}, {}});

    std::printf("Relay on loopback: %ld lines flooded (window %ld lines), %ld lines at %.0f lines/s, %d rounds\n",
                options.FloodLines, options.Window, options.PacedLines, options.Rate, options.Rounds);
    for (int round = 1; round <= options.Rounds; ++round) {
        const Measurement* floor = nullptr;
        for (Row& row : rows) {
            if (row.Who == Relay::Floor) floor = nullptr;
            const Measurement m = Measure(row.Who, row.Shape == "1:1" ? 0 : options.Consumers, options, dir);
            row.Rounds.push_back(m);
            PrintRound(row, m, round);
            if (row.Who == Relay::Floor) {
                floor = m.Ok ? &row.Rounds.back() : nullptr;
            } else if (floor != nullptr && m.LinesPerSecond > 0) {
                row.Throughput.push_back(m.LinesPerSecond / floor->LinesPerSecond);
                row.Cpu.push_back(m.CpuUsPerLine / floor->CpuUsPerLine);
                row.P99.push_back(m.P99Us / floor->P99Us);
            }
        }
    }
    PrintSummary(rows);
    const int missed = PrintTargets(rows);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return missed == 0 ? 0 : 1;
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
