#pragma once
// The real Qel_Corvane on loopback between a feed simulator and an upstream
// simulator, with an input server, an output server and a command port, and
// the check that every fault test ends with: the relay still relays and its
// status report is right.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/CorvaneProtocol.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/TempDir.h"

namespace qel::test {

using namespace std::chrono_literals;

// Lines that the feed simulator makes or that the tests write for it.
bool IsFeedLine(const std::string& line);

// The relay's resident memory (VmRSS), its peak (VmHWM) and open
// descriptors, from /proc.
long ResidentKiB(pid_t pid);
long PeakResidentKiB(pid_t pid);
int OpenDescriptors(pid_t pid);

// Sends the lines line(first) to line(first + count - 1) on source in one
// write; every reader must then get them in order, the feed simulator's own
// lines between them aside.
void SendAndExpectLines(LineClient& source, std::span<LineClient> readers, int first, int count,
                        const std::function<std::string(int)>& line);

// The relay's three listening servers, as a test names the one it talks to.
enum class Server { Command, Input, Output };

class FaultFixture : public ::testing::Test {
protected:
    std::uint16_t PortOf(Server server) const
    {
        return server == Server::Command ? CommandPort : server == Server::Input ? InputServerPort : OutputServerPort;
    }
    static const char* BannerOf(Server server)
    {
        return server == Server::Command ? protocol::kCommandPortBanner
               : server == Server::Input ? protocol::kInputServerBanner
                                         : protocol::kOutputServerBanner;
    }

    // A relay still running at the end must stop cleanly on SIGTERM (under
    // the sanitizers: without a leak or an error on the way out).
    void TearDown() override;

    // Starts the feed simulator on FeedPort (a free one the first time) with
    // these options after --bind and --port.
    void StartFeed(std::vector<std::string> options = {"--rate", "20"});
    void StartUpstream();
    // Writes the service's key (loopback addresses, activity log on, plus
    // extra values as "name"=data) and launches the relay.
    void StartRelay(const std::vector<std::pair<std::string, std::string>>& extra = {});
    // Starts the relay on the registry file as it is; returns once its
    // command port has greeted Command.
    void LaunchRelay();

    // "$STATUS" on Command until the report shows the feed and the upstream
    // connected and consumers clients on the output server.
    void ExpectStatus(int consumers, std::chrono::milliseconds within = 15s);
    // The relay still works: the status report is right, a fresh consumer
    // gets the banner and then feed lines, and is counted in the report.
    void ExpectRelaying(int consumers = 0);

    // Feed, upstream and relay (with extra values in its key) started, the
    // relay relaying, and consumer connected to the output server past its banner.
    void StartAllWithConsumer(LineClient& consumer, const std::vector<std::pair<std::string, std::string>>& extra = {});
    // Waits until the activity log holds text; false at the deadline.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds within = 10s) const;

    ChildProcess::Environment RelayEnvironment() const;
    std::string RegistryFile() const { return (Home / "HKLM.reg").string(); }
    std::string ActivityLog() const;

    // Added to the relay's environment.
    ChildProcess::Environment ExtraEnvironment;
    TempDir Dir;
    // The relay's home: its logs, INI file and registry file.
    std::filesystem::path Home = Dir.Path();
    std::unique_ptr<ChildProcess> Feed;
    std::unique_ptr<ChildProcess> Upstream;
    std::unique_ptr<ChildProcess> Relay;
    LineClient Command;
    std::uint16_t FeedPort = 0;
    std::uint16_t UpstreamPort = 0;
    std::uint16_t CommandPort = 0;
    std::uint16_t InputServerPort = 0;
    std::uint16_t OutputServerPort = 0;
};

}  // namespace qel::test
