#pragma once
// The relay service module: one object that owns the sockets, the timer, the
// two logs and the settings. Every behaviour is one of its handlers; the
// handlers live in files by area (Corvane*.cpp) but belong to this one class.
// All of them run on the one event-loop thread, so nothing here is locked.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/CodePage.h"
#include "platform/net/EventLoop.h"
#include "platform/net/WSocket.h"
#include "platform/service_host/ServiceHost.h"
#include "service/StreamInfo.h"

namespace qel {

using TDateTime = std::chrono::system_clock::time_point;

// Where the module finds its clock, its files and its fixed durations. The
// defaults are the real ones; tests replace them.
struct TCorvaneOptions {
    std::function<TDateTime()> Now = [] { return std::chrono::system_clock::now(); };
    // The directory that stands in for the executable's (logs, INI file).
    std::string HomeDir;
    // The registry file.
    std::string RegistryPath;
    std::chrono::milliseconds TickInterval{1000};
    // One pass of the feed-server scan's waits.
    std::chrono::milliseconds ScanPass{100};
    int ScanPasses = 50;
    // The machine's IPv4 addresses for the scan (tests give loopback ones).
    std::function<std::vector<std::string>()> LocalAddresses = net::LocalIPList;

    // Options from the environment: QEL_CORVANE_HOME (else the executable's
    // directory) and QEL_REGISTRY.
    static TCorvaneOptions FromEnvironment();
};

// The upstream host the module's OutputClient starts with; also the INI
// section that receives the access code.
inline constexpr const char* DefaultUpstreamHost = "live.qelcorvane.example";
inline constexpr const char* ServiceName = "QelCorvane";

class TQelCorvane : public svc::TService {
public:
    TQelCorvane(net::EventLoop& loop, TCorvaneOptions options);
    ~TQelCorvane() override;

    void ServiceAfterInstall() override;
    void ServiceStart(bool& started) override;
    void ServiceExecute() override;
    // The execute handler's opening steps (logs, listeners, first connect,
    // timer) and its closing steps; ServiceExecute runs the loop in between.
    void StartService();
    void StopService();

    // Components, in declaration order.
    net::TWSocketServer InputServer;
    net::TWSocketServer OutputServer;
    net::TWSocket InputClient;
    net::TWSocket OutputClient;
    net::TTimer tmrHealthCheck;
    net::TWSocketServer CommandSocket;
    net::TWSocket RefreshClient;

    // Settings (load and save).
    void ServiceCreate();
    enum class SaveKind { Full, Partial };
    void SaveSettings(SaveKind kind);

    // Log files.
    void OpenInputLog();
    void CloseInputLog();
    void FlushInputLog();
    void WriteInputLog(std::string_view text);
    void RollOverInputLog();
    void OpenActivityLog();
    void CloseActivityLog();
    void WriteActivityLog(const std::string& line);

    // Relay path.
    void InputServerClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int error);
    void InputServerDataAvailable(net::TWSocket& sender, int error);
    void LogInputActivity(net::TWSocketBase& sender, net::TSocketState oldState, net::TSocketState newState);
    void OutputServerClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int error);
    void LogOutputActivity(net::TWSocketBase& sender, net::TSocketState oldState, net::TSocketState newState);
    void LogOutputConnection(net::TWSocket& sender, int error);
    void OutputClientError(net::TWSocketBase& sender);
    void OutputClientBgException(net::TWSocketBase& sender, const std::exception& e, bool& canClose);
    void RefreshClientChangeState(net::TWSocketBase& sender, net::TSocketState oldState, net::TSocketState newState);

    // Health check.
    void HealthCheck();
    void SelectFoundServer(net::TWSocket& socket);

    // Feed-server discovery. The scan runs on the loop without blocking it;
    // the server list goes to the asker when the scan ends.
    void ScanForServers(net::TWSocket& asker);
    void ScanSocketDataAvailable(net::TWSocket& sender, int error);

    // Command channel.
    void CommandSocketClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int error);
    void CommandSocketDataAvailable(net::TWSocket& sender, int error);

    // Read-only views for reports and tests.
    const std::string& AccessCode() const { return accesscode; }
    int Timeout() const { return timeout; }
    bool LogInput() const { return loginput; }
    bool LogActivity() const { return logactivity; }
    bool Refresh() const { return RefreshRequest; }
    int RefreshInterval() const { return refreshinterval; }
    const std::string& LogFileName() const { return logfilename; }
    const std::string& ActivityLogName() const { return activitylogname; }
    const std::string& Manager(bool port) const { return port ? ManagerPort : ManagerIP; }
    const std::string& Redirect(bool port) const { return port ? RedirectPort : RedirectIP; }
    const std::vector<TStreamInfo>& FoundServers() const { return Servers; }
    bool Scanning() const { return scanning; }
    const TCorvaneOptions& Options() const { return options_; }

    // Time stamp "yyyy-mm-dd hh:mm:ss" of the module's clock.
    std::string TimeStamp() const;

    // Command matching and argument cutting: pure, so that they can be
    // tried on any line without a connection.
    using CommandHandler = void (TQelCorvane::*)(net::TWSocket& sender, const std::string& line);
    struct Command {
        const char* Keyword;
        CommandHandler Handler;
    };
    // Every command, in the order the interpreter tests them.
    static const std::vector<Command>& CommandTable();
    // The command a trimmed line is taken as: the first of the table whose
    // keyword begins it; nullptr when none does.
    static const Command* FindCommand(std::string_view line);
    // Drops a keyword's words (blank-separated) from the front of a line.
    static std::string DropWords(std::string line, int words);
    // Takes the next argument (blank-separated, optionally quoted) off args.
    static std::string NextArgument(std::string& args);

private:
    // Commands and reports (CorvaneCommands.cpp, CorvaneReports.cpp).
    void Reply(net::TWSocket& sender, const std::string& text);
    void CmdReload(net::TWSocket& sender, const std::string& line);
    void CmdTime(net::TWSocket& sender, const std::string& line);
    void CmdCode(net::TWSocket& sender, const std::string& line);
    void CmdSetInputServer(net::TWSocket& sender, const std::string& line);
    void CmdSetCode(net::TWSocket& sender, const std::string& line);
    void CmdSetInput(net::TWSocket& sender, const std::string& line);
    void CmdRedirect(net::TWSocket& sender, const std::string& line);
    void CmdSetOutput(net::TWSocket& sender, const std::string& line);
    void CmdDisableInputLog(net::TWSocket& sender, const std::string& line);
    void CmdEnableInputLog(net::TWSocket& sender, const std::string& line);
    void CmdDisableActivityLog(net::TWSocket& sender, const std::string& line);
    void CmdEnableActivityLog(net::TWSocket& sender, const std::string& line);
    void CmdSetOutputServer(net::TWSocket& sender, const std::string& line);
    void CmdReconnectInput(net::TWSocket& sender, const std::string& line);
    void CmdReconnectOutput(net::TWSocket& sender, const std::string& line);
    void CmdDisableInputServer(net::TWSocket& sender, const std::string& line);
    void CmdDisableInput(net::TWSocket& sender, const std::string& line);
    void CmdDisableOutputServer(net::TWSocket& sender, const std::string& line);
    void CmdDisableOutput(net::TWSocket& sender, const std::string& line);
    void CmdStatus(net::TWSocket& sender, const std::string& line);
    void CmdSettings(net::TWSocket& sender, const std::string& line);
    void CmdConnections(net::TWSocket& sender, const std::string& line);
    void CmdServers(net::TWSocket& sender, const std::string& line);
    void CmdSave(net::TWSocket& sender, const std::string& line);
    void CmdToggleRefresh(net::TWSocket& sender, const std::string& line);
    // Restarts a server on a new address and port taken from the arguments.
    void ReconfigureServer(net::TWSocketServer& server, std::string args);

public:
    std::vector<std::string> StatusReport() const;
    std::vector<std::string> SettingsReport() const;
    std::vector<std::string> ConnectionsReport() const;
    std::vector<std::string> ServersReport() const;

private:
    struct Scan;
    void ScanSingleProbe();
    void ScanSingleProbeWait();
    void ScanNextNetwork();
    void ScanSweep(const char* port);
    void ScanSweepDone();
    void EndScan(const std::string& failure);
    void ScanStep(void (TQelCorvane::*step)());

    std::string IniFileName() const;
    std::string ActivityLogFileName() const;
    std::string InputLogFileName(TDateTime day) const;
    void ReportInputLogFailure(const std::string& what);

    TCorvaneOptions options_;
    CodePage codepage_;

    // Fields.
    std::string logfilename;
    TDateTime logdate{};
    std::string accesscode;
    int timeout = 0;
    std::FILE* LogFile = nullptr;
    std::FILE* ActivityLog = nullptr;
    std::string activitylogname;
    bool loginput = false;
    bool logactivity = false;
    bool scanning = false;
    std::vector<TStreamInfo> Servers;
    std::string ManagerIP, ManagerPort;
    std::string RedirectIP, RedirectPort;
    bool RefreshRequest = false;
    TDateTime LastRefresh{};
    int refreshinterval = 0;

    std::shared_ptr<Scan> scan_;
    // Once the input log has failed to write, it is left alone until reopened.
    bool inputLogFailed_ = false;
    char logBuffer_[128] = {};
    // The relay's reusable UTF-8 buffer: one encoding per read, shared by every output.
    std::string relayBuffer_;
};

}  // namespace qel
