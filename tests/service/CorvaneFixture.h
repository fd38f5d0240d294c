#pragma once
// The service module in-process on its own loop, with a fake clock, a
// temporary home and registry file, and loopback peers on the same loop.
// Ticks are direct HealthCheck() calls; the real timer is set far away.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/EventLoop.h"
#include "platform/net/WSocket.h"
#include "service/Corvane.h"
#include "tests/support/TempDir.h"

namespace qel::test {

// Registry values as they stand in the .reg file.
inline std::string Str(const std::string& text) { return "\"" + text + "\""; }
inline std::string Dword(int value)
{
    char text[32];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return text;
}

// A listening loopback peer that records the lines its clients send.
struct Peer {
    Peer(net::EventLoop& loop, const std::string& name) : Server(loop, name)
    {
        Server.SetAddr("127.0.0.1");
        Server.SetPort("0");
        Server.OnClientConnect = [this](net::TWSocketServer&, net::TWSocketClient& client, int) {
            ++Connects;
            client.LineMode = true;
            client.OnDataAvailable = [this](net::TWSocket& sender, int) { Lines.emplace_back(sender.ReceivedLine()); };
        };
        Server.Listen();
    }
    std::string Port() const { return Server.BoundPort(); }
    // Sends to every connected client.
    void Send(const std::string& bytes)
    {
        for (int i = 0; i < Server.ClientCount(); ++i)
            if (Server.Client(i).State() == net::wsConnected) Server.Client(i).Send(bytes);
    }
    int Connected() const
    {
        int n = 0;
        for (int i = 0; i < Server.ClientCount(); ++i) n += Server.Client(i).State() == net::wsConnected ? 1 : 0;
        return n;
    }
    net::TWSocketServer Server;
    std::vector<std::string> Lines;
    int Connects = 0;
};

// A line-mode client on the module's loop (a consumer or a command client).
struct Client {
    Client(net::EventLoop& loop, const std::string& port) : Socket(loop, "TestClient")
    {
        Socket.LineMode = true;
        Socket.SetAddr("127.0.0.1");
        Socket.SetPort(port);
        Socket.OnDataAvailable = [this](net::TWSocket& sender, int) { Lines.emplace_back(sender.ReceivedLine()); };
        Socket.Connect();
    }
    net::TWSocket Socket;
    std::vector<std::string> Lines;
};

class CorvaneFixture : public ::testing::Test {
protected:
    using Values = std::map<std::string, std::string>;  // name -> "\"text\"" or "dword:..."

    CorvaneFixture() : Home(dir_.Path())
    {
        setenv("TZ", "UTC", 1);
        tzset();
        Now = FromUtc(2026, 12, 12, 12, 0, 0);
    }
    ~CorvaneFixture() override { Module.reset(); }

    static TDateTime FromUtc(int y, int mo, int d, int h, int mi, int s)
    {
        using namespace std::chrono;
        return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
               minutes{mi} + seconds{s};
    }

    std::string RegistryPath() const { return (Home / "HKLM.reg").string(); }

    // Writes the service's key with these values (nothing else).
    void WriteRegistry(const Values& values) const
    {
        std::ofstream out(RegistryPath(), std::ios::binary);
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n";
        for (const auto& [name, value] : values) out << '"' << name << "\"=" << value << "\r\n";
    }

    // Registry values that point the module at loopback peers on free ports.
    Values LoopbackValues(const std::string& feedPort, const std::string& upstreamPort) const
    {
        return {
            {"Input IP Address", Str("127.0.0.1")}, {"Input Port", Str(feedPort)},
            {"Output IP Address", Str("127.0.0.1")}, {"Output Port", Str(upstreamPort)},
            {"Command Address", Str("127.0.0.1")},  {"Command Port", Str("0")},
            {"Log Activity", Dword(1)},              {"Log Input", Dword(1)},
        };
    }

    // The scan sees no local address unless a test gives it some.
    std::vector<std::string> LocalAddresses;
    // Stand-ins for the kernel's and the user database's answers about a
    // command-port peer; the real ones unless a test sets them.
    std::function<std::optional<unsigned>(const net::TWSocket&)> PeerOwner;
    std::function<bool(unsigned, const std::string&)> IsCommandUser;

    void CreateModule()
    {
        TCorvaneOptions options;
        options.Now = [this] { return Now; };
        options.HomeDir = Home.string();
        options.RegistryPath = RegistryPath();
        options.TickInterval = std::chrono::hours(1);
        options.ScanPass = std::chrono::milliseconds(10);
        options.ScanPasses = 20;
        options.LocalAddresses = [this] { return LocalAddresses; };
        if (PeerOwner) options.PeerOwner = PeerOwner;
        if (IsCommandUser) options.IsCommandUser = IsCommandUser;
        Module = std::make_unique<TQelCorvane>(Loop, options);
    }

    void Start()
    {
        CreateModule();
        Module->StartService();
    }

    // Runs the loop until pred holds or the deadline passes.
    bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Loop.RunFor(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs the loop a little, for things that should not happen.
    void Pump(std::chrono::milliseconds span = std::chrono::milliseconds(100)) { Loop.RunFor(span); }

    std::string ActivityLog() const { return ReadFile(Home / "Qel_Corvane.log"); }

    // Sends one command line from a fresh command client and collects the
    // reply lines (after the banner) until the loop has been quiet a while.
    std::vector<std::string> Command(const std::string& line, std::size_t expected)
    {
        Client client(Loop, Module->CommandSocket.BoundPort());
        EXPECT_TRUE(PumpUntil([&] { return !client.Lines.empty(); }));
        client.Socket.SendLine(line);
        PumpUntil([&] { return client.Lines.size() >= expected + 1; }, std::chrono::seconds(2));
        Pump(std::chrono::milliseconds(20));
        std::vector<std::string> replies;
        for (std::size_t i = 1; i < client.Lines.size(); ++i)
            replies.push_back(client.Lines[i].substr(0, client.Lines[i].size() - 2));
        return replies;
    }

private:
    TempDir dir_;

protected:
    const std::filesystem::path Home;
    TDateTime Now;
    net::EventLoop Loop;
    std::unique_ptr<TQelCorvane> Module;
};

// How often part stands in text.
inline std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The module started between a loopback feed source and upstream server,
// its input connected.
class FedFixture : public CorvaneFixture {
protected:
    void StartWith(Values extra = {})
    {
        Values values = LoopbackValues(Feed.Port(), Upstream.Port());
        for (auto& [name, value] : extra) values[name] = value;
        WriteRegistry(values);
        Start();
        ASSERT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
    }

    Peer Feed{Loop, "Feed"};
    Peer Upstream{Loop, "Upstream"};
};

}  // namespace qel::test
