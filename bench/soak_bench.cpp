// Qel_Corvane through a meet, compressed: the real service runs for a given
// time against a venue-shaped load, and the bench watches whether it stays
// flat (memory, descriptors, CPU per line) and loses nothing.
//
//   feed (bench) --> [Qel_Corvane] --> upstream (bench): drops every few
//                         |   \              minutes, comes back 20 s later
//                         |    \--> 10 consumers (bench): join and leave
//   console (bench) ------/  $STATUS every second, $SETTINGS, $SET OUTPUT
//
// The feed sends numbered lines at a meet's rate with a burst every minute.
// Every line the feed writes after an output is known to be connected (a
// consumer has its banner, the upstream has sent "$REGISTER") must reach that
// output, once and in order, until the bench ends the session (it waits for
// the lines sent so far first). One local midnight falls halfway through: the
// service runs in a time zone of the bench's choosing, so its input log rolls
// over to the next day's file. RSS, open descriptors and CPU time are sampled
// every few seconds; the end prints a table and draws a plot with gnuplot.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchNet.h"
#include "bench/BenchProcess.h"

namespace qel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    double Minutes = 30;
    double Rate = 20;          // lines per second of a meet
    double BurstRate = 300;    // lines per second in a burst
    double BurstSeconds = 5;   // each minute, from its 30th second
    int Consumers = 10;
    double SampleSeconds = 5;
    std::string Out;           // directory for the data, the plot and the relay's files
    std::string CorvanePath = QEL_CORVANE;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The relay's settings: everything on loopback, both logs on, an idle limit
// of 10 s (the upstream keeps its session with $TIME).
std::string Registry(std::uint16_t feed, std::uint16_t upstream, std::uint16_t output, std::uint16_t command)
{
    return CorvaneRegistry(feed, upstream, output, command,
                           "\"Timeout\"=dword:0000000a\r\n\"Log Input\"=dword:00000001\r\n"
                           "\"Log Activity\"=dword:00000001\r\n");
}

// A POSIX time zone in which local midnight falls at the given moment (a
// whole second): its offset from UTC is whatever puts that moment at 00:00:00.
std::string ZoneWithMidnightAt(std::time_t when)
{
    long east = -static_cast<long>(when % 86400);  // local = UTC + east
    if (east < -43200) east += 86400;
    const long west = -east;  // POSIX counts west of Greenwich as positive
    const long a = std::labs(west);
    char zone[32];
    std::snprintf(zone, sizeof zone, "SOAK%c%ld:%02ld:%02ld", west < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
    return zone;
}

// An output of the relay as the bench sees it: one connection at a time,
// every line checked against the feed's numbers.
struct Sink {
    std::string Name;
    int Fd = -1;
    std::string In;
    long Expect = -1;        // the next line that must come; -1 until the relay is known to have this output
    long Until = -1;         // the bench ends the session once every line up to here has come
    Clock::time_point UntilDeadline;
    long Sessions = 0, Received = 0, Lost = 0, Duplicated = 0, EndedByRelay = 0;
};

Sink Named(std::string name)
{
    Sink sink;
    sink.Name = std::move(name);
    return sink;
}

struct Sample {
    double Minute = 0;
    double RssMb = 0;
    int Fds = 0;
    int Connections = 0;  // the bench's connections to the relay at that moment
    double Cpu = 0;
    long Lines = 0;
};

long RssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// The machine's load (others' builds and tests share it), as /proc/loadavg says.
std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

int OpenFds(pid_t pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// Writes what fits; the rest stays in pending. False when the peer is gone.
bool WriteSome(int fd, std::string& pending)
{
    while (!pending.empty()) {
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        pending.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// Appends what the socket has to in; false when the peer closed.
bool ReadSome(int fd, std::string& in)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Takes the complete lines (CR LF) off the front of in.
std::vector<std::string> TakeLines(std::string& in)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = in.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(in.substr(start, end - start));
    in.erase(0, start);
    return lines;
}

class Soak {
public:
    explicit Soak(Options options) : o_(std::move(options)), random_(22) {}
    int Run();

private:
    double Now() const { return Seconds(Clock::now() - start_); }
    double RateAt(double t) const
    {
        const double inMinute = std::fmod(t, 60.0);
        return inMinute >= 30 && inMinute < 30 + o_.BurstSeconds ? o_.BurstRate : o_.Rate;
    }
    void Feed();
    void SinkLines(Sink& sink);
    // Reads a sink's socket and checks its lines; false when the relay closed it.
    bool Pump(Sink& sink);
    void CloseSink(Sink& sink, bool byRelay);
    void Consumers();
    void Upstream();
    void Console();
    void TakeSample();
    int Connections() const;
    int Report();
    void Plot() const;

    Options o_;
    std::mt19937 random_;
    Clock::time_point start_;
    std::optional<ChildProcess> relay_;
    std::uint16_t upstreamPort_ = 0, outputPort_ = 0, commandPort_ = 0;

    int feedListener_ = -1, feed_ = -1;
    std::string feedPending_;
    long next_ = 0;          // the next line's number
    double due_ = 0;         // when it is due
    long feedAccepts_ = 0;

    int upstreamListener_ = -1;
    Sink upstream_ = Named("upstream");
    double upstreamNextDrop_ = 0, upstreamBackAt_ = -1, upstreamNextTime_ = 0;
    double dropEvery_ = 0;
    long outages_ = 0;

    std::vector<Sink> consumers_;
    std::vector<double> consumerNext_;  // when a consumer joins or leaves next

    int console_ = -1;
    std::string consoleIn_, consolePending_;
    double nextStatus_ = 1, nextSettings_ = 15, nextSetOutput_ = 0, setOutputEvery_ = 0;
    long statusSent_ = 0, statusAnswered_ = 0, settingsSent_ = 0, setOutputSent_ = 0;
    double expectUpstreamClose_ = -1;

    std::time_t midnight_ = 0;
    std::vector<Sample> samples_;
    double nextSample_ = 0;
    bool relayDied_ = false;
};

void Soak::Feed()
{
    if (feed_ < 0) {
        const int fd = ::accept4(feedListener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        feed_ = fd;
        ++feedAccepts_;
        due_ = Now();
        feedPending_.clear();
    }
    const double now = Now();
    while (due_ <= now) {
        char line[96];
        std::snprintf(line, sizeof line, "$F,%010ld,1,23,Lane 4,Z\xFCrich SC,00:52.31,heat 7 of 12\r\n", next_++);
        feedPending_ += line;
        due_ += 1.0 / RateAt(due_);
    }
    if (!WriteSome(feed_, feedPending_)) {
        ::close(feed_);
        feed_ = -1;
    }
}

void Soak::SinkLines(Sink& sink)
{
    for (const std::string& line : TakeLines(sink.In)) {
        if (sink.Expect < 0) {
            // The relay has this output from now on: every later line is due.
            if (line == "Qel Corvane Output" || line.starts_with("$REGISTER")) sink.Expect = next_;
            continue;
        }
        if (!line.starts_with("$F,")) continue;
        const long n = std::atol(line.c_str() + 3);
        if (n < sink.Expect) {
            // Lines written before the relay had the output may come too.
            continue;
        }
        ++sink.Received;
        sink.Lost += n - sink.Expect;
        sink.Expect = n + 1;
    }
}

void Soak::CloseSink(Sink& sink, bool byRelay)
{
    if (sink.Fd < 0) return;
    ::close(sink.Fd);
    sink.Fd = -1;
    sink.In.clear();
    if (byRelay) {
        ++sink.EndedByRelay;
    } else if (sink.Until >= 0 && sink.Expect >= 0 && sink.Expect <= sink.Until) {
        sink.Lost += sink.Until + 1 - sink.Expect;
    }
    sink.Expect = -1;
    sink.Until = -1;
}

bool Soak::Pump(Sink& sink)
{
    const bool open = ReadSome(sink.Fd, sink.In);
    SinkLines(sink);
    return open;
}

void Soak::Consumers()
{
    std::uniform_real_distribution<double> stay(30, 180), away(5, 30);
    const double now = Now();
    for (std::size_t i = 0; i < consumers_.size(); ++i) {
        Sink& c = consumers_[i];
        if (c.Fd >= 0 && !Pump(c)) CloseSink(c, true);
        if (c.Fd >= 0 && c.Until >= 0 && (c.Expect > c.Until || Clock::now() > c.UntilDeadline)) {
            CloseSink(c, false);
            consumerNext_[i] = now + away(random_);
        }
        if (now < consumerNext_[i]) continue;
        if (c.Fd < 0) {
            c.Fd = ConnectLoopback(outputPort_, 2s);
            if (c.Fd >= 0) {
                SetNonBlocking(c.Fd);
                ++c.Sessions;
            }
            consumerNext_[i] = now + stay(random_);
        } else if (c.Until < 0) {
            // Leaving: first every line written so far.
            c.Until = next_ - 1;
            c.UntilDeadline = Clock::now() + 5s;
            consumerNext_[i] = now + 3600;
        }
    }
}

void Soak::Upstream()
{
    const double now = Now();
    if (upstream_.Fd < 0 && upstreamListener_ >= 0) {
        const int fd = ::accept4(upstreamListener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            upstream_.Fd = fd;
            ++upstream_.Sessions;
            upstreamNextTime_ = now;
        }
    }
    if (upstream_.Fd >= 0) {
        if (!Pump(upstream_)) {
            const bool expected = expectUpstreamClose_ >= 0 && now - expectUpstreamClose_ < 5;
            CloseSink(upstream_, !expected);
            if (expected) expectUpstreamClose_ = -1;
        }
    }
    if (upstream_.Fd >= 0 && now >= upstreamNextTime_) {
        // A live-timing server keeps its session with a line every few seconds.
        std::string time = "$TIME\r\n";
        WriteSome(upstream_.Fd, time);
        upstreamNextTime_ = now + 3;
    }
    if (upstream_.Fd >= 0 && upstream_.Until < 0 && now >= upstreamNextDrop_ && upstreamBackAt_ < 0) {
        upstream_.Until = next_ - 1;
        upstream_.UntilDeadline = Clock::now() + 5s;
    }
    if (upstream_.Fd >= 0 && upstream_.Until >= 0 &&
        (upstream_.Expect > upstream_.Until || Clock::now() > upstream_.UntilDeadline)) {
        // The upstream goes away: nobody listens for 20 s.
        CloseSink(upstream_, false);
        ::close(upstreamListener_);
        upstreamListener_ = -1;
        upstreamBackAt_ = now + 20;
        ++outages_;
    }
    if (upstreamBackAt_ >= 0 && now >= upstreamBackAt_) {
        upstreamListener_ = ListenLoopback(upstreamPort_);
        SetNonBlocking(upstreamListener_);
        upstreamBackAt_ = -1;
        upstreamNextDrop_ = now + dropEvery_;
    }
}

void Soak::Console()
{
    const double now = Now();
    if (console_ < 0) {
        console_ = ConnectLoopback(commandPort_, 2s);
        if (console_ < 0) return;
        SetNonBlocking(console_);
    }
    if (!ReadSome(console_, consoleIn_)) {
        ::close(console_);
        console_ = -1;
        return;
    }
    for (const std::string& line : TakeLines(consoleIn_))
        if (line.starts_with("[CommandSocket Listening")) ++statusAnswered_;
    if (now >= nextStatus_) {
        consolePending_ += "$STATUS\r\n";
        ++statusSent_;
        nextStatus_ += 1;
    }
    if (now >= nextSettings_) {
        consolePending_ += "$SETTINGS\r\n";
        ++settingsSent_;
        nextSettings_ += 30;
    }
    if (now >= nextSetOutput_ && upstream_.Fd >= 0 && upstream_.Expect >= 0 && upstream_.Until < 0) {
        // The operator sets the upstream again: the relay ends the session and
        // dials anew.
        consolePending_ += "$SET OUTPUT 127.0.0.1 " + std::to_string(upstreamPort_) + "\r\n";
        ++setOutputSent_;
        expectUpstreamClose_ = now;
        nextSetOutput_ = now + setOutputEvery_;
    }
    WriteSome(console_, consolePending_);
}

int Soak::Connections() const
{
    int n = (feed_ >= 0) + (upstream_.Fd >= 0) + (console_ >= 0);
    for (const Sink& c : consumers_) n += c.Fd >= 0;
    return n;
}

void Soak::TakeSample()
{
    Sample s;
    s.Minute = Now() / 60;
    s.RssMb = static_cast<double>(RssKb(relay_->Pid())) / 1024;
    s.Fds = OpenFds(relay_->Pid());
    s.Connections = Connections();
    s.Cpu = relay_->CpuSeconds();
    s.Lines = next_;
    samples_.push_back(s);
}

int Soak::Run()
{
    fs::create_directories(o_.Out);
    const fs::path home = fs::path(o_.Out) / "relay";
    fs::remove_all(home);
    fs::create_directories(home);

    feedListener_ = ListenLoopback();
    upstreamListener_ = ListenLoopback();
    SetNonBlocking(feedListener_);
    SetNonBlocking(upstreamListener_);
    upstreamPort_ = LocalPort(upstreamListener_);
    outputPort_ = FreeLoopbackPort();
    commandPort_ = FreeLoopbackPort();
    std::ofstream(home / "HKLM.reg", std::ios::binary)
        << Registry(LocalPort(feedListener_), upstreamPort_, outputPort_, commandPort_);

    const double total = o_.Minutes * 60;
    midnight_ = std::time(nullptr) + static_cast<std::time_t>(total / 2);
    const std::string zone = ZoneWithMidnightAt(midnight_);
    dropEvery_ = std::min(240.0, std::max(30.0, total / 3));
    setOutputEvery_ = std::min(420.0, std::max(40.0, total / 2.5));
    upstreamNextDrop_ = dropEvery_;
    nextSetOutput_ = setOutputEvery_ / 2;

    relay_.emplace(o_.CorvanePath, std::vector<std::string>{},
                   ChildProcess::Environment{{"QEL_REGISTRY", (home / "HKLM.reg").string()},
                                             {"QEL_CORVANE_HOME", home.string()},
                                             {"QEL_CODEPAGE", "1252"},
                                             {"TZ", zone}},
                   (fs::path(o_.Out) / "relay.log").string());
    std::printf("soak: %.1f minutes, feed %.0f lines/s with %.0f lines/s for %.0f s every minute, %d consumers,\n"
                "      upstream drops every %.0f s for 20 s, $SET OUTPUT every %.0f s, local midnight (TZ=%s) at "
                "minute %.1f\n      output in %s\n",
                o_.Minutes, o_.Rate, o_.BurstRate, o_.BurstSeconds, o_.Consumers, dropEvery_, setOutputEvery_,
                zone.c_str(), total / 120, o_.Out.c_str());
    std::printf("      load average at the start: %s", LoadAverage().c_str());
    std::fflush(stdout);

    start_ = Clock::now();
    consumers_.resize(static_cast<std::size_t>(o_.Consumers));
    for (std::size_t i = 0; i < consumers_.size(); ++i) {
        consumers_[i] = Named("consumer " + std::to_string(i + 1));
        consumerNext_.push_back(1 + static_cast<double>(i));
    }
    while (Now() < total) {
        std::vector<pollfd> fds;
        for (int fd : {feed_ < 0 ? feedListener_ : -1, upstream_.Fd < 0 ? upstreamListener_ : -1, upstream_.Fd,
                       console_})
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        if (feed_ >= 0) fds.push_back({feed_, static_cast<short>(feedPending_.empty() ? 0 : POLLOUT), 0});
        for (const Sink& c : consumers_)
            if (c.Fd >= 0) fds.push_back({c.Fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        Feed();
        Upstream();
        Consumers();
        Console();
        if (Now() >= nextSample_) {
            if (!relay_->Running()) {
                relayDied_ = true;
                break;
            }
            TakeSample();
            nextSample_ += o_.SampleSeconds;
        }
    }
    return Report();
}

struct Window {
    double RssMin = 1e9, RssMax = 0, RssSum = 0;
    int FdsMin = 1 << 30, FdsMax = 0;
    std::vector<int> Beyond;  // descriptors beyond the bench's connections
    double Cpu = 0;
    long Lines = 0;
    int Count = 0;
};

Window Summarise(const std::vector<Sample>& samples, double from, double to)
{
    Window w;
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    for (const Sample& s : samples) {
        if (s.Minute < from || s.Minute > to) continue;
        if (first == nullptr) first = &s;
        last = &s;
        w.RssMin = std::min(w.RssMin, s.RssMb);
        w.RssMax = std::max(w.RssMax, s.RssMb);
        w.RssSum += s.RssMb;
        w.FdsMin = std::min(w.FdsMin, s.Fds);
        w.FdsMax = std::max(w.FdsMax, s.Fds);
        w.Beyond.push_back(s.Fds - s.Connections);
        ++w.Count;
    }
    if (first != nullptr) {
        w.Cpu = last->Cpu - first->Cpu;
        w.Lines = last->Lines - first->Lines;
    }
    std::sort(w.Beyond.begin(), w.Beyond.end());
    return w;
}

// "$F," lines in the input logs, and the days they are filed under.
std::pair<long, std::vector<std::string>> InputLogLines(const fs::path& home)
{
    long lines = 0;
    std::vector<std::string> days;
    for (const auto& entry : fs::directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("Qel_Corvane_")) continue;
        days.push_back(name);
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) lines += line.starts_with("$F,");
    }
    std::sort(days.begin(), days.end());
    return {lines, days};
}

int Soak::Report()
{
    const double minutes = Now() / 60;
    const double relayCpu = relay_->CpuSeconds();
    relay_->Stop();
    Plot();
    bool ok = !relayDied_;
    const double span = std::min(10.0, minutes / 2);
    const Window first = Summarise(samples_, 0, span);
    const Window last = Summarise(samples_, minutes - span, minutes);

    std::printf("\n%-22s %-12s %-12s %-12s %-10s %-16s %-12s %s\n", "window", "RSS min MB", "RSS mean MB",
                "RSS max MB", "fds", "fds - conns", "lines/s", "CPU us/line");
    for (const auto& [label, w] : {std::pair{"first", first}, std::pair{"last", last}}) {
        char name[40];
        std::snprintf(name, sizeof name, "%s %.1f min", label, span);
        char fds[24], beyond[24];
        std::snprintf(fds, sizeof fds, "%d-%d", w.FdsMin, w.FdsMax);
        std::snprintf(beyond, sizeof beyond, "%d (median)", w.Beyond.empty() ? -1 : w.Beyond[w.Beyond.size() / 2]);
        std::printf("%-22s %-12.2f %-12.2f %-12.2f %-10s %-16s %-12.1f %.1f\n", name, w.RssMin,
                    w.Count ? w.RssSum / w.Count : 0, w.RssMax, fds, beyond, static_cast<double>(w.Lines) / (span * 60),
                    w.Lines ? w.Cpu * 1e6 / static_cast<double>(w.Lines) : 0);
    }
    const auto [logged, days] = InputLogLines(fs::path(o_.Out) / "relay");
    std::printf("\nload average at the end: %s", LoadAverage().c_str());
    std::printf("relay: %s; CPU %.2f s for %ld lines (%.1f us per line over the run)\n",
                relayDied_ ? "DIED" : "ran to the end", relayCpu, next_,
                next_ ? relayCpu * 1e6 / static_cast<double>(next_) : 0);
    std::printf("feed: %ld lines, %ld connection(s) from the relay\n", next_, feedAccepts_);
    if (feedAccepts_ != 1) ok = false;
    Sink consumers = Named("consumers");
    for (const Sink& c : consumers_) {
        consumers.Sessions += c.Sessions;
        consumers.Received += c.Received;
        consumers.Lost += c.Lost;
        consumers.EndedByRelay += c.EndedByRelay;
    }
    for (const Sink* s : {&upstream_, &consumers}) {
        std::printf("%s: %ld sessions, %ld lines checked, %ld lost, %ld sessions ended by the relay unasked\n",
                    s->Name.c_str(), s->Sessions, s->Received, s->Lost, s->EndedByRelay);
        if (s->Lost != 0 || s->EndedByRelay != 0 || s->Received == 0) ok = false;
    }
    std::printf("upstream: %ld outages of 20 s, %ld $SET OUTPUT\n", outages_, setOutputSent_);
    std::printf("console: %ld $STATUS, %ld answered; %ld $SETTINGS\n", statusSent_, statusAnswered_, settingsSent_);
    if (statusAnswered_ + 2 < statusSent_) ok = false;
    std::printf("input logs: %ld lines of %ld in", logged, next_);
    for (const std::string& day : days) std::printf(" %s", day.c_str());
    std::printf("\n");
    // Every line in the log, and the simulated midnight started a second day's file.
    if (logged != next_ || days.size() != 2) ok = false;
    const int beyondFirst = first.Beyond.empty() ? 0 : first.Beyond[first.Beyond.size() / 2];
    const int beyondLast = last.Beyond.empty() ? 0 : last.Beyond[last.Beyond.size() / 2];
    if (beyondLast > beyondFirst) ok = false;
    std::printf("plot: %s\n%s\n", (fs::path(o_.Out) / "soak.png").c_str(), ok ? "soak passed" : "SOAK FAILED");
    return ok ? 0 : 1;
}

void Soak::Plot() const
{
    const fs::path out(o_.Out);
    {
        std::ofstream data(out / "soak.dat");
        data << "# minute rss_mb fds lines_per_s cpu_percent bench_connections\n";
        for (std::size_t i = 1; i < samples_.size(); ++i) {
            const Sample& a = samples_[i - 1];
            const Sample& b = samples_[i];
            const double dt = (b.Minute - a.Minute) * 60;
            data << b.Minute << ' ' << b.RssMb << ' ' << b.Fds << ' ' << static_cast<double>(b.Lines - a.Lines) / dt << ' '
                 << (b.Cpu - a.Cpu) * 100 / dt << ' ' << b.Connections << '\n';
        }
    }
    {
        std::ofstream script(out / "soak.gp");
        script << "set terminal pngcairo size 1000,900\n"
                  "set output '" << (out / "soak.png").string() << "'\n"
                  "set multiplot layout 3,1 title 'Qel\\_Corvane soak: "
               << o_.Minutes << " minutes, local midnight at minute " << o_.Minutes / 2 << "'\n"
                  "set grid\nset xlabel 'minutes'\nset key off\n"
                  "set arrow from " << o_.Minutes / 2 << ", graph 0 to " << o_.Minutes / 2
               << ", graph 1 nohead dashtype 2\n"
                  "set ylabel 'RSS (MB)'\nset yrange [0:*]\n"
                  "plot '" << (out / "soak.dat").string() << "' using 1:2 with lines lw 2\n"
                  "set ylabel 'descriptors'\nset key bottom right\n"
                  "plot '" << (out / "soak.dat").string() << "' using 1:3 with steps lw 2 title 'open in the relay', "
                  "'' using 1:6 with steps lw 1 title 'connections the load holds'\n"
                  "set ylabel 'feed lines/s'\nset key off\n"
                  "plot '" << (out / "soak.dat").string() << "' using 1:4 with steps lw 1\n"
                  "unset multiplot\n";
    }
    const std::string command = "gnuplot '" + (out / "soak.gp").string() + "'";
    if (std::system(command.c_str()) != 0) std::printf("gnuplot failed: no plot (the data is in soak.dat)\n");
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--minutes") o.Minutes = std::stod(value());
        else if (arg == "--rate") o.Rate = std::stod(value());
        else if (arg == "--burst-rate") o.BurstRate = std::stod(value());
        else if (arg == "--consumers") o.Consumers = std::stoi(value());
        else if (arg == "--out") o.Out = value();
        else throw std::invalid_argument("unknown option " + arg);
    }
    if (o.Minutes < 1 || o.Rate <= 0 || o.BurstRate <= 0 || o.Consumers < 0)
        throw std::invalid_argument("--minutes must be 1 or more, the rates above 0");
    if (o.Out.empty()) o.Out = "/tmp/qel-soak-" + std::to_string(::getpid());
    return o;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv)
{
    try {
        qel::bench::Soak soak(qel::bench::ParseOptions(argc, argv));
        return soak.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_bench: %s\n", e.what());
        return 2;
    }
}
