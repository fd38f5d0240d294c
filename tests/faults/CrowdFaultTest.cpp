// A crowd on the output server: 2,000 consumers that connect and never read.
// The relay holds 256 of them, closes the rest at once (saying so once), and
// keeps what it queues for the stalled ones within its output budget by
// dropping the furthest behind; the consumers that came first and read are
// served throughout, the command port answers, and every descriptor comes
// back once the crowd has gone.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/faults/FaultFixture.h"
#include "tests/support/OwnNetwork.h"

namespace qel::test {
namespace {

constexpr int kCrowd = 2000;
constexpr int kLines = 20000;  // 20 MB: without the budget the crowd would hold far more
constexpr int kBatch = 100;
constexpr long kBudgetKiB = 64 * 1024;
constexpr long kAllowanceKiB = 32 * 1000;  // 32 MB

std::string NumberedLine(int n) { return "$T," + std::to_string(n) + "," + std::string(1000, 'c'); }

// A consumer that connects with a small receive window and never reads.
int StalledConsumer(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class CrowdFaultTest : public FaultFixture {};

TEST_F(CrowdFaultTest, TwoThousandConsumersThatNeverReadLeaveTheRelayWithinItsBudget)
{
    if (ChildProcess::OwnNetworkAvailable()) QEL_RUN_IN_OWN_NETWORK();
    // The crowd's descriptors are the test's own (the relay inherits the
    // limit, and needs far fewer).
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < kCrowd + 512) {
        files.rlim_cur = kCrowd + 512;
        if (files.rlim_max < files.rlim_cur) files.rlim_max = files.rlim_cur;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << "cannot raise the descriptor limit: " << std::strerror(errno);
    }
    StartFeed();
    StartUpstream();
    StartRelay();
    LineClient readers[2];
    for (LineClient& reader : readers) {
        ASSERT_TRUE(reader.Connect(OutputServerPort));
        ASSERT_EQ(reader.ReadLine(), "Qel Corvane Output");
    }
    ExpectStatus(2);
    const int descriptors = OpenDescriptors(Relay->Pid());
    const long before = ResidentKiB(Relay->Pid());

    std::vector<int> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        const int fd = StalledConsumer(OutputServerPort);
        ASSERT_GE(fd, 0) << "consumer " << i << ": " << std::strerror(errno);
        crowd.push_back(fd);
    }
    // The test feeds the input server, so the readers keep pace whatever the load.
    LineClient source;
    ASSERT_TRUE(source.Connect(InputServerPort));
    ASSERT_EQ(source.ReadLine(), "Qel Corvane Input Server");
    for (int first = 1; first <= kLines; first += kBatch) {
        ASSERT_NO_FATAL_FAILURE(SendAndExpectLines(source, readers, first, kBatch, NumberedLine));
        if (first == 1 + kLines / 2) {
            // In the middle of it all the command port answers at once.
            ASSERT_TRUE(Command.SendLine("$STATUS"));
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(Command.ReadLine(5s).has_value()) << "no status line " << i;
        }
    }
    const long peak = PeakResidentKiB(Relay->Pid());
    RecordProperty("relay_peak_rss_kib", std::to_string(peak));
    RecordProperty("relay_rss_before_kib", std::to_string(before));
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer its own allocator (redzones, caches per size
    // class) decides what stays resident: the bound is the relay's only here.
    EXPECT_LT(peak, kBudgetKiB + kAllowanceKiB) << "peak " << peak << " KiB, " << before << " KiB before the crowd";
#endif

    for (int fd : crowd) ::close(fd);
    source.Close();
    ExpectRelaying(2);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (OpenDescriptors(Relay->Pid()) != descriptors && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(OpenDescriptors(Relay->Pid()), descriptors);

    // The server was full many times over; said once (the test takes well
    // under a minute), in the activity log and the system log.
    const std::string full = "OutputServer holds 256 clients: ";
    EXPECT_EQ(Count(ActivityLog(), full), 1) << ActivityLog();
    EXPECT_EQ(Count(Relay->Stderr(), full), 1) << Relay->Stderr();
}

}  // namespace
}  // namespace qel::test
