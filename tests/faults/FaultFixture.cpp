/*
 * Starts the feed simulator, the upstream simulator and the relay as child processes on loopback,
 * and links them through the relay's registry key file. It then checks, over the command port and
 * the output server, that the relay still relays. The feed and the upstream must be started before
 * StartRelay, because their ports are written into the key. The relay's three server ports are
 * picked only while CommandPort is zero, so a relaunch reuses them. LaunchRelay connects Command,
 * which ExpectStatus then polls with "$STATUS"; the /proc helpers read a process's memory and
 * descriptor counts.
 */
#include "tests/faults/FaultFixture.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/ServiceKeyFile.h"

namespace qel::test {

// A line counts as a feed line by its prefix alone, so a test's own "$F," or "$L," line is one
// too.
bool IsFeedLine(const std::string& line) { return line.starts_with("$F,") || line.starts_with("$L,"); }

namespace {

// Reads /proc/<pid>/status word by word until it meets field, colon included, and returns the
// number after it; it returns -1 when the file can't be opened or the field never appears.
long StatusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == field) {
            long kib = -1;
            status >> kib;
            return kib;
        }
    return -1;
}

}  // namespace

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

long PeakResidentKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

// Counts the entries of /proc/<pid>/fd; on an error, such as a process that has gone, it stops and
// returns the count so far, 0 if the directory never opened.
int OpenDescriptors(pid_t pid)
{
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

void SendAndExpectLines(LineClient& source, std::span<LineClient> readers, int first, int count,
                        const std::function<std::string(int)>& line)
{
    std::string batch;
    // One write carries the whole batch, so the relay must split it into lines itself.
    for (int n = first; n < first + count; ++n) batch += line(n) + "\r\n";
    ASSERT_TRUE(source.SendRaw(batch));
    for (std::size_t r = 0; r < readers.size(); ++r) {
        // n moves on only after a matching line, and feed lines in between are skipped; for
        // first=5 and count=2, the reads "$F,…", line(5), "$L,…", line(6) pass.
        for (int n = first; n < first + count;) {
            const auto got = readers[r].ReadLine(10s);
            ASSERT_TRUE(got.has_value()) << "line " << n << " lost for reader " << r;
            if (IsFeedLine(*got)) continue;
            ASSERT_EQ(*got, line(n));
            ++n;
        }
    }
}

void FaultFixture::TearDown()
{
    // A relay that never started, or that a test already stopped, has nothing left to check.
    if (!Relay || !Relay->Running()) return;
    Relay->Terminate();
    // Exit code 0 after SIGTERM is the clean stop; the relay's stderr is shown if it isn't.
    EXPECT_EQ(Relay->Wait(30s), 0) << Relay->Stderr();
}

void FaultFixture::StartFeed(std::vector<std::string> options)
{
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", std::to_string(FeedPort)};
    args.insert(args.end(), options.begin(), options.end());
    Feed = std::make_unique<ChildProcess>(QEL_FEED_SIM, args);
    // FeedPort is 0 on the first start; storing the port the feed really listens on makes a later
    // StartFeed reuse it, where the relay's key still points.
    FeedPort = ListeningPort(*Feed);
    ASSERT_NE(FeedPort, 0) << Feed->Stderr();
}

void FaultFixture::StartUpstream()
{
    Upstream = std::make_unique<ChildProcess>(
        QEL_UPSTREAM_SIM, std::vector<std::string>{"--bind", "127.0.0.1", "--port", "0", "--time-interval", "2"});
    UpstreamPort = ListeningPort(*Upstream);
    ASSERT_NE(UpstreamPort, 0) << Upstream->Stderr();
}

ChildProcess::Environment FaultFixture::RelayEnvironment() const
{
    ChildProcess::Environment env = {
        {"QEL_CORVANE_HOME", Home.string()}, {"QEL_REGISTRY", RegistryFile()}, {"TZ", "UTC"}};
    env.insert(env.end(), ExtraEnvironment.begin(), ExtraEnvironment.end());
    return env;
}

void FaultFixture::StartRelay(const std::vector<std::pair<std::string, std::string>>& extra)
{
    // Picked once, so a second StartRelay writes the same ports and the tests' stored ports stay
    // valid.
    if (CommandPort == 0) {
        CommandPort = FreeLoopbackPort();
        InputServerPort = FreeLoopbackPort();
        OutputServerPort = FreeLoopbackPort();
    }
    // String values in the key are written quoted; the dword value below is not.
    auto q = [](auto value) { return "\"" + std::string(value) + "\""; };
    std::vector<std::pair<std::string, std::string>> values = {
        {"Input IP Address", q("127.0.0.1")},  {"Input Port", q(std::to_string(FeedPort))},
        {"Output IP Address", q("127.0.0.1")}, {"Output Port", q(std::to_string(UpstreamPort))},
        {"Input Server IP", q("127.0.0.1")},   {"Input Server Port", q(std::to_string(InputServerPort))},
        {"Output Server IP", q("127.0.0.1")},  {"Output Server Port", q(std::to_string(OutputServerPort))},
        {"Command Address", q("127.0.0.1")},   {"Command Port", q(std::to_string(CommandPort))},
        {"Log Activity", "dword:00000001"},
    };
    values.insert(values.end(), extra.begin(), extra.end());
    WriteServiceKey(RegistryFile(), values);
    LaunchRelay();
}

void FaultFixture::LaunchRelay()
{
    Relay = std::make_unique<ChildProcess>(QEL_CORVANE, std::vector<std::string>{}, RelayEnvironment());
    // The banner proves it is the relay's command port that answered, not some other listener.
    ASSERT_TRUE(Command.Connect(CommandPort, 10s)) << Relay->Stderr();
    ASSERT_EQ(Command.ReadLine(), "Qel Corvane Command Port");
}

void FaultFixture::StartAllWithConsumer(LineClient& consumer,
                                        const std::vector<std::pair<std::string, std::string>>& extra)
{
    StartFeed();
    StartUpstream();
    StartRelay(extra);
    // Runs before the consumer connects, so the report must still show 0 output clients.
    ExpectStatus(0);
    ASSERT_TRUE(consumer.Connect(OutputServerPort));
    ASSERT_EQ(consumer.ReadLine(), "Qel Corvane Output");
}

bool FaultFixture::WaitForLog(const std::string& text, std::chrono::milliseconds within) const
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Rereads the whole log every 50 ms; the deadline is checked only after a read, so even a zero
    // wait reads once.
    while (ActivityLog().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string FaultFixture::ActivityLog() const
{
    std::error_code ec;
    // Only a regular file: reading a pipe planted in its place would wait.
    return std::filesystem::is_regular_file(Home / "Qel_Corvane.log", ec) ? ReadFile(Home / "Qel_Corvane.log") : "";
}

void FaultFixture::ExpectStatus(int consumers, std::chrono::milliseconds within)
{
    // Compared as a whole vector, so the order of these lines matters; the single command
    // connection is Command itself.
    const std::vector<std::string> expected = {
        "[CommandSocket Listening - 1 connections.]",
        "[InputClient Receiving from 127.0.0.1:" + std::to_string(FeedPort) + "]",
        "[InputServer Listening - 0 connections.]",
        "[OutputClient Sending to 127.0.0.1:" + std::to_string(UpstreamPort) + "]",
        "[OutputServer Listening - " + std::to_string(consumers) + " connections.]",
    };
    std::vector<std::string> report;
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        ASSERT_TRUE(Command.SendLine("$STATUS")) << "the command connection is gone";
        report.clear();
        // A line that times out is left out, which makes the report shorter, so it fails the
        // comparison and the loop asks again.
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (auto line = Command.ReadLine()) report.push_back(*line);
        if (report == expected) return;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "status report never became the expected one; last:\n"
                  << ::testing::PrintToString(report) << "\nexpected:\n"
                  << ::testing::PrintToString(expected);
}

void FaultFixture::ExpectRelaying(int consumers)
{
    ASSERT_TRUE(Relay->Running()) << Relay->Stderr();
    ExpectStatus(consumers);
    LineClient consumer;
    ASSERT_TRUE(consumer.Connect(OutputServerPort));
    EXPECT_EQ(consumer.ReadLine(), "Qel Corvane Output");
    for (int i = 0; i < 3; ++i) {
        const auto line = consumer.ReadLine(5s);
        ASSERT_TRUE(line.has_value()) << "no feed line for a fresh consumer";
        EXPECT_TRUE(IsFeedLine(*line)) << *line;
    }
    // The fresh consumer is still connected here, so it adds one to the count.
    ExpectStatus(consumers + 1);
}

}  // namespace qel::test
