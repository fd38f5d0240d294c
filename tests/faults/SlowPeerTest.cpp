// Peers that stop reading: an upstream server that accepts and never reads,
// and a consumer that never reads. The relay drops each of them once its
// send limit is reached (the upstream is connected again and dropped again),
// its memory stays bounded however much is relayed, and the consumers that
// read get every line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

// A loopback server that accepts every connection and never reads from it.
class SilentServer {
public:
    SilentServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        for (int fd : sessions_) ::close(fd);
        ::close(listener_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // Accepts whatever waits; returns how many sessions have come so far.
    int AcceptWaiting()
    {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) sessions_.push_back(fd);
        return static_cast<int>(sessions_.size());
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> sessions_;
};

// 80 MB to each output; a relay that kept everything for the two peers
// that do not read would grow by far more than the bound.
constexpr int kLines = 80000;
constexpr int kBatch = 100;
constexpr long kBoundKiB = 40 * 1024;

std::string NumberedLine(int n)
{
    return "$T," + std::to_string(n) + "," + std::string(1000, static_cast<char>('a' + n % 26));
}

class SlowPeerTest : public FaultFixture {};

TEST_F(SlowPeerTest, NonReadingUpstreamAndConsumerAreDroppedWithBoundedMemoryAndTheOthersLoseNothing)
{
    SilentServer silent;
    UpstreamPort = silent.Port();
    // Under AddressSanitizer freed memory stays resident for a while (its
    // quarantine); keep that small so that the bound is about the relay's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ExtraEnvironment = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=8"}};
    StartFeed({"--rate", "2"});  // keeps the input, and so the upstream connection, up
    StartRelay();
    LineClient readers[2];
    LineClient stalled;
    for (LineClient* consumer : {&readers[0], &readers[1], &stalled}) {
        ASSERT_TRUE(consumer->Connect(OutputServerPort));
        ASSERT_EQ(consumer->ReadLine(), "Qel Corvane Output");
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (silent.AcceptWaiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const int sessions = silent.AcceptWaiting();
    ASSERT_GE(sessions, 1) << "no upstream session";

    // The test is the feed source here, on the input server, so that the
    // readers keep pace with it whatever the machine's load.
    LineClient source;
    ASSERT_TRUE(source.Connect(InputServerPort));
    ASSERT_EQ(source.ReadLine(), "Qel Corvane Input Server");
    const long before = ResidentKiB(Relay->Pid());
    long peak = before;
    for (int first = 1; first <= kLines; first += kBatch) {
        ASSERT_NO_FATAL_FAILURE(SendAndExpectLines(source, readers, first, kBatch, NumberedLine));
        peak = std::max(peak, ResidentKiB(Relay->Pid()));
        silent.AcceptWaiting();
    }
    RecordProperty("relay_rss_growth_kib", std::to_string(peak - before));
    EXPECT_LT(peak - before, kBoundKiB) << "from " << before << " KiB to " << peak << " KiB";
    // Dropped, and connected again by the next health-check tick.
    const auto reconnected = std::chrono::steady_clock::now() + 5s;
    while (silent.AcceptWaiting() == sessions && std::chrono::steady_clock::now() < reconnected)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(silent.AcceptWaiting(), sessions) << "the upstream that does not read was never dropped";
    EXPECT_TRUE(stalled.WaitClosed(10s)) << "the consumer that does not read was never dropped";

    source.Close();
    ExpectRelaying(2);
}

}  // namespace
}  // namespace qel::test
