#pragma once
// The relay service module: one object that owns the sockets, the timer, the
// two logs and the settings. Every behaviour is one of its handlers; the
// handlers live in files by area (Corvane*.cpp) but belong to this one class.
// All of them run on the one event-loop thread, so nothing here is locked.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/CodePage.h"
#include "common/CorvaneProtocol.h"
#include "common/USock.h"
#include "platform/net/EventLoop.h"
#include "platform/net/WSocket.h"
#include "platform/service_host/ServiceHost.h"
#include "platform/system/System.h"
#include "service/HttpRequest.h"
#include "service/RelayCounters.h"
#include "service/StatusPages.h"
#include "service/LogLines.h"
#include "service/StreamInfo.h"

namespace qel {

namespace reg {
class TRegistry;
}

using TDateTime = std::chrono::system_clock::time_point;

// A log file refused because something other than a regular file of the
// service's own stands in its place; the service goes on without that log.
class ELogRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the module finds its clock, its files and its fixed durations. The
// defaults are the real ones; tests replace them.
struct TCorvaneOptions {
    std::function<TDateTime()> Now = [] { return std::chrono::system_clock::now(); };
    // The directory that stands in for the executable's (logs, INI file).
    std::string HomeDir;
    // Where the logs go instead, when not empty.
    std::string LogDir;
    // The registry file.
    std::string RegistryPath;
    std::chrono::milliseconds TickInterval{1000};
    // One pass of the feed-server scan's waits.
    std::chrono::milliseconds ScanPass{100};
    int ScanPasses = 50;
    // The machine's IPv4 addresses for the scan (tests give loopback ones).
    std::function<std::vector<std::string>()> LocalAddresses = LocalIPv4Addresses;
    // The local user at the other end of a command-port connection from this
    // machine; nothing for a peer elsewhere (tests answer for the kernel).
    std::function<std::optional<unsigned>(const net::TWSocket&)> PeerOwner = [](const net::TWSocket& peer) {
        return peer.PeerOwner();
    };
    // Whether that user may command the service: root, the service's own
    // user or a member of group.
    std::function<bool(unsigned uid, const std::string& group)> IsCommandUser = sys::IsOwnUserOrMember;

    // Options from the environment: QEL_CORVANE_HOME (else the executable's
    // directory), QEL_CORVANE_LOGS and QEL_REGISTRY.
    static TCorvaneOptions FromEnvironment();
};

// The upstream host the module's OutputClient starts with; also the INI
// section that receives the access code.
inline constexpr const char* DefaultUpstreamHost = "live.qelcorvane.example";
inline constexpr const char* ServiceName = protocol::kServiceName;
// Limits that keep a crowd on the LAN from wearing the service down: clients
// per listening server, and the bytes all connections together may hold for
// peers that read slower than the feed comes.
inline constexpr int ClientsPerServer = 256;
// The background steps under the error policy, as the logs name them.
inline constexpr char kStartInput[] = "Starting the input connection";
inline constexpr char kStartUpstream[] = "Starting the upstream connection";
inline constexpr char kStartRefresh[] = "Starting a refresh request";
inline constexpr char kCloseForRedirect[] = "Closing the upstream connection for a redirect";
inline constexpr char kOpenInputLog[] = "Opening the input log";
inline constexpr char kOpenActivityLog[] = "Opening the activity log";
inline constexpr char kOpenStatusServer[] = "Opening the status server";
inline constexpr char kCloseInputLog[] = "Closing the input log";
inline constexpr char kCloseActivityLog[] = "Closing the activity log";
inline constexpr char kHealthCheck[] = "The health check";
inline constexpr std::size_t OutputBudget = 64 * 1024 * 1024;
// Clients one peer address may hold on the input and output servers, and on
// the command port; the last places of each server are kept for loopback
// peers (the local console), which no address limit applies to.
inline constexpr int ClientsPerPeer = 16;
inline constexpr int CommandClientsPerPeer = 8;
// The same per network (IPv4 /24, IPv6 /64): a host with many addresses
// holds no more than four hosts with one.
inline constexpr int ClientsPerNetwork = 4 * ClientsPerPeer;
inline constexpr int CommandClientsPerNetwork = 4 * CommandClientsPerPeer;
inline constexpr int LoopbackReserve = 16;
// Command-port clients one local user other than root and the service's own
// may hold, so that no operator's account holds every loopback place; and
// the group whose members may use the command port besides root and the
// service's own user ("Command Group" changes it).
inline constexpr int CommandClientsPerUser = 8;
inline constexpr const char* DefaultCommandGroup = "qelcorvane";
// A command-port client that sends nothing for this long is closed (the
// console polls every second).
inline constexpr std::chrono::minutes CommandIdleTimeout{10};
// An input-server client that has sent no line for this many time-outs (a
// minute by default) is closed. The input client's feed counts as dead after
// one time-out and is dialled again; a feed source that connected in has to
// dial again by itself, so it gets more slack, yet a feed is never silent for
// minutes.
inline constexpr int InputServerIdleTimeouts = 6;
// Lines about single connections, command echoes and errors that one
// server (or the upstream connection) may write to the activity log in a
// second, each kind on its own; the rest are counted and said in one line at
// the next tick.
inline constexpr int ConnectionLinesPerSecond = 5;
// The status server: clients it holds (all, and per peer), how long one may
// take to send its request, answers per second, and how often the service
// manager's status line gains the flow.
inline constexpr int StatusClients = 64;
inline constexpr int StatusClientsPerPeer = 8;
inline constexpr std::chrono::seconds StatusIdleTimeout{10};
inline constexpr int StatusAnswersPerSecond = 100;
inline constexpr std::chrono::seconds FlowStatusInterval{5};
// What one day's input log may hold unless the setting "Input Log Limit"
// (in MB) says otherwise: past it, one line in the activity log and no more
// feed lines in that file until the next day or a higher limit.
inline constexpr int DefaultInputLogLimitMB = 512;

// The text with every byte below 32 written as \xNN, so that text from a
// peer cannot start a new line or hide bytes in a log or a reply.
std::string ShowControlBytes(std::string_view text);

class TQelCorvane : public svc::TService {
public:
    TQelCorvane(net::EventLoop& loop, TCorvaneOptions options);
    ~TQelCorvane() override;

    void ServiceAfterInstall() override;
    std::string UnitTemplate() const override;
    void ServiceStart(bool& started) override;
    void ServiceExecute() override;
    void ServiceReopenLogs() override;
    void ServiceRefused(const std::string& why) override;
    // The execute handler's opening steps (logs, listeners, first connect,
    // timer) and its closing steps; ServiceExecute runs the loop in between.
    void StartService();
    void StopService();
    // What a start writes to standard error: where the service listens and
    // connects, and where its files are.
    std::string StartLine() const;
    // One line for the service manager: where the feed comes from, where it
    // goes and how many consumers take it.
    std::string ServiceStatus() const;

    // Components, in declaration order.
    net::TWSocketServer InputServer;
    net::TWSocketServer OutputServer;
    net::TWSocket InputClient;
    net::TWSocket OutputClient;
    net::TTimer tmrHealthCheck;
    net::TWSocketServer CommandSocket;
    net::TWSocket RefreshClient;
    // Read-only HTTP status server; off while its port is "-1".
    net::TWSocketServer StatusServer;

    // What the relay has counted since the start.
    TRelayCounters Counters;

    // Settings (load and save). The load returns the values it could not
    // take, each named with the reason (empty when it took them all).
    std::vector<std::string> ServiceCreate();
    enum class SaveKind { Full, Partial };
    void SaveSettings(SaveKind kind);

    // One stored setting: its registry value, its INI fallback and default,
    // which saves write it, its line in "$SETTINGS", and where it lives in
    // the module. A new setting is one more row.
    enum class Stored { Text, Endpoint, Number, Switch };  // Endpoint: an address or port, trimmed
    enum class Saved { Always, FullOnly, Never };
    struct Setting {
        const char* Name;
        Stored Type;
        const char* IniSection;  // nullptr: no INI fallback
        const char* IniKey;
        const char* Default;     // when the value is absent, empty or unreadable
        Saved Save;
        std::string (*Get)(const TQelCorvane&);
        void (*Set)(TQelCorvane&, const std::string&);  // nullptr: written, never loaded
        // Its line of "$SETTINGS" (nullptr: none), at the places ReportAt
        // holds, counted from 0.
        std::string (*Report)(const TQelCorvane&) = nullptr;
        std::vector<int> ReportAt = {};
    };
    static const std::vector<Setting>& SettingsTable();
    // A setting's value as stored, read in the other type when it reads
    // plainly so; nothing when absent or unreadable (trouble then says why).
    static std::optional<std::string> ReadSetting(const reg::TRegistry& registry, const Setting& setting,
                                                  std::string& trouble);

    // Log files.
    void OpenInputLog();
    void CloseInputLog();
    void FlushInputLog();
    void WriteInputLog(std::string_view text);
    void RollOverInputLog();
    void OpenActivityLog();
    void CloseActivityLog();
    // The one writer of log lines: shaped by kind (see LogLines.h), bounded
    // in length, to the activity log (while its switch is on), the system log
    // or both. Never throws; a failing activity log is said once (system log)
    // and left alone until reopened.
    void Log(TLogKind kind, std::string_view text, TLogTo to = TLogTo::Activity) noexcept;
    // The same, within the rate of source (a server, or an outgoing
    // connection) for lines about what ("connections", "commands", "errors").
    void LogRated(const net::TWSocketBase& source, const char* about, TLogKind kind, std::string_view text) noexcept;
    // The same for a source that is not a connection, by its key and name.
    void LogRated(const void* key, const std::string& name, const char* about, TLogKind kind, std::string_view text,
                  TLogTo to = TLogTo::Activity) noexcept;
    // Shorthands: a bare line, and an event line ("[" time stamp "] " text).
    void WriteActivityLog(const std::string& line) noexcept { Log(TLogKind::Bare, line); }
    void WriteActivityEvent(const std::string& text) noexcept { Log(TLogKind::Stamped, text); }

    // The error policy. A command that fails answers "[ERROR:...]" (the
    // interpreter does that). A background step that fails (a connection
    // that cannot start, a log that cannot be opened or closed, a tick, an
    // error no handler caught) goes to the system log and the activity log
    // once when it starts failing, again when its reason changes, is counted
    // while it repeats, and is said once when it works again, with the count;
    // failure "" means it worked. The step names what was tried ("Starting
    // the input connection").
    void BackgroundStep(const std::string& step, const std::string& failure) noexcept;
    // Runs action as such a step; true when it worked.
    bool RunBackgroundStep(const char* step, const std::function<void()>& action) noexcept;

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
    // One more client than a server (or one peer) may hold: closed; said at
    // most once a minute per server.
    void ServerClientRefused(net::TWSocketServer& server, const std::string& peerAddr, const std::string& peerPort,
                             net::TRefusal why);
    // A line that was never delivered: too long, or cut off by the peer's close.
    void LineDropped(net::TWSocket& sender, net::TLineDrop why, std::size_t bytes);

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
    // Every read of a command-port or input-server client, before any of its
    // lines is used: what a web browser sends closes the client.
    void ScreenWebRequest(net::TWSocket& sender, std::string_view pending);
    // Closes the command-port clients that have been silent too long (tick).
    void CloseIdleCommandClients();
    // Closes the input-server clients that have sent no line for
    // InputServerIdleTimeouts time-outs (tick; their Tag counts the ticks).
    void CloseIdleInputServerClients();
    // A read of a command-port or input-server client held a byte that no
    // text line holds (a TLS handshake, binary data): the client is closed
    // before any line of that read is used; this logs it.
    void ByteRefused(net::TWSocket& sender, unsigned char byte);

    // Status server (CorvaneStatus.cpp). Nothing it answers can change the
    // module: it reads the counters and the sockets' states.
    void StatusServerClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int error);
    void StatusServerDataAvailable(net::TWSocket& sender, int error);
    // The relay as the status server shows it, now.
    TStatusSnapshot StatusSnapshot() const;
    // The tick's part: the flow history, the status clients' time limits
    // and the flow in the service manager's status line.
    void StatusTick();
    // ServiceStatus() with the flow after its first part.
    std::string FlowStatus() const;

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
    // An event line of the activity log: "[" time stamp "] " and the text.
    std::string Stamped(const std::string& text) const;

    // Command matching and argument cutting: pure, so that they can be
    // tried on any line without a connection.
    using CommandHandler = void (TQelCorvane::*)(net::TWSocket& sender, const std::string& line);
    // What a command's arguments must be; checked before the command runs.
    enum class Arguments {
        None,
        Text,          // the rest of the line, with no control byte
        Client,        // address, port (1 to 65535)
        Server,        // address, port (1 to 65535, or -1 for off)
    };
    // One command: its keyword, what it does (nullptr: nothing), what its
    // arguments must be, and its fixed one-line reply (empty: none, or the
    // handler answers). A new command is one more row.
    struct Command {
        const char* Keyword;
        CommandHandler Handler;
        Arguments Takes = Arguments::None;
        std::string Reply = {};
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
    // Why a command line's arguments are refused; empty when they are fine.
    static std::string ArgumentFault(const Command& command, const std::string& line);
    // A line that a web browser sends: an HTTP request line (or the start of
    // one: a method and a blank), or a "Host:" or "Origin:" header. Such a
    // sender is never obeyed. Also true for the unfinished start of such a line.
    static bool LooksLikeHttp(std::string_view line);

private:
    // Commands and reports (CorvaneCommands.cpp, CorvaneReports.cpp).
    void RunCommandLine(net::TWSocket& sender, std::string_view received);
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
    // Closes a command-port or input-server client for what it sent (what:
    // "HTTP request"), with one line in the activity log within its rate.
    void RefuseClient(net::TWSocket& sender, const std::string& what);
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

    // One value a save writes.
    struct SavedValue {
        const Setting* Row;
        std::string Value;
    };
    // What a save of this kind writes to the registry key.
    std::vector<SavedValue> SaveValues(SaveKind kind) const;
    // The registry half of SaveSettings; throws when it cannot be saved.
    void SaveRegistry(const std::vector<SavedValue>& values);
    // True when saving values would leave both files as they are now.
    bool SaveChangesNothing(const std::vector<SavedValue>& values) const;
    void RememberSave(const std::vector<SavedValue>& values);
    // The last save that worked: the values it wrote and the files it left.
    struct LastSave {
        std::string AccessCode;
        std::map<std::string, std::string> Values;
        std::string Registry;
        std::string Ini;
    };
    std::optional<LastSave> lastSave_;
    // A stored value that the load could not use goes to the system log at
    // once and to the activity log as soon as it is open.
    void NoteSettingTrouble(const std::string& text);
    void WriteSettingNotes();

    // The logs' directory: QEL_CORVANE_LOGS when given, else the home directory.
    std::string LogDirectory() const;
    std::string IniFileName() const;
    std::string ActivityLogFileName() const;
    std::string InputLogFileName(TDateTime day) const;
    void ReportInputLogFailure(const std::string& what);
    void ReportActivityLogFailure(const std::string& what) noexcept;
    // Tells the service manager the status line when a connection's change
    // changed it (from the start's end to the stop's beginning).
    void NoteConnections();

    TCorvaneOptions options_;
    CodePage codepage_;

    // Fields.
    std::string logfilename;
    TDateTime logdate{};
    // Without a registry key the module runs with what a fresh installation
    // stores: the access code placeholder and the built-in upstream.
    std::string accesscode = protocol::kNoAccessCode;
    int inputloglimit = DefaultInputLogLimitMB;
    int timeout = 0;
    std::string commandgroup = DefaultCommandGroup;
    std::FILE* LogFile = nullptr;
    std::FILE* ActivityLog = nullptr;
    std::string activitylogname;
    bool loginput = false;
    bool logactivity = false;
    bool scanning = false;
    std::vector<TStreamInfo> Servers;
    std::string ManagerIP = DefaultUpstreamHost, ManagerPort = protocol::kDefaultUpstreamPort;
    std::string RedirectIP = DefaultUpstreamHost, RedirectPort = protocol::kDefaultUpstreamPort;
    // Stored, toggled and reported for outside readers; the refresh requests
    // do not depend on it. Off in a fresh installation (a key that lacks the
    // value loads it on).
    bool RefreshRequest = false;
    TDateTime LastRefresh{};
    int refreshinterval = 60;

    std::shared_ptr<Scan> scan_;
    // Stored values the load could not use, with the value the module runs
    // with instead: saves leave them as stored until a command changes them.
    std::map<std::string, std::string> heldBack_;
    std::vector<std::string> settingNotes_;
    // Per background step that is failing now, why, and how often the same
    // failure came again since it was written (BackgroundStep).
    struct Failing {
        std::string Reason;
        long Repeats = 0;
    };
    std::map<std::string, Failing> failingSteps_;
    // The errors that reached the application's handler, by where they came
    // from: whether one came since the last tick (none: it works again).
    std::map<std::string, bool> applicationErrors_;
    void ApplicationError(const std::string& where, const std::exception& e) noexcept;
    void ApplicationErrorsQuiet() noexcept;
    // Once the input log has failed to write, it is left alone until reopened.
    bool inputLogFailed_ = false;
    // Bytes in today's input log, and whether its daily limit stopped it.
    std::uintmax_t inputLogBytes_ = 0;
    bool inputLogFull_ = false;
    int inputLogFullAt_ = 0;  // the limit it was full at
    void InputLogFull(bool full) noexcept;
    bool activityLogFailed_ = false;
    char logBuffer_[128] = {};
    // Per server: when a refused client was last logged, and how many were
    // refused since without a line.
    struct Refusals {
        TDateTime Logged{};
        int Unlogged = 0;
    };
    std::map<const net::TWSocketServer*, Refusals> refusals_;
    // Per server (or connection) and kind of line: this second's lines and
    // the ones not written since the last summary.
    TLogRate logRate_{ConnectionLinesPerSecond};
    // Writes a line about one connection of source, within its rate.
    void WriteConnectionLog(const net::TWSocketBase& source, const std::string& line);
    // The count of lines left unwritten since the last tick, per source.
    void WriteConnectionLogSummaries();
    // The server a client belongs to, or the connection itself: what rates
    // are counted by, as a client's life may be shorter than its lines'.
    static const net::TWSocketBase& RoadOf(const net::TWSocket& sender);
    // Writes a line, already shaped, to the activity log.
    void WriteActivityLine(const std::string& line) noexcept;
    // When each command-port client last sent something.
    std::map<const net::TWSocket*, TDateTime> commandHeard_;
    // The local user of each command-port client from this machine.
    std::map<const net::TWSocket*, unsigned> commandUser_;
    // Closes a command-port client of a local user who may not command the
    // service, or who holds CommandClientsPerUser already; true when it may stay.
    bool AdmitCommandUser(net::TWSocketServer& server, net::TWSocketClient& client);
    void CommandSocketClientDisconnect(net::TWSocketServer& server, net::TWSocketClient& client, int error);
    // The status line the service manager has; none before the start ends.
    std::optional<std::string> notifiedStatus_;
    // Status server: set-up from the constructor, and per client its request.
    void InitStatus();
    struct StatusClient {
        TDateTime Accepted{};
        http::TRequest Request;
        bool Answered = false;
    };
    std::map<const net::TWSocket*, StatusClient> statusClients_;
    void StatusServerDataReceived(net::TWSocket& sender, std::string_view pending);
    void StatusLineDropped(net::TWSocket& sender, net::TLineDrop why, std::size_t bytes);
    void StatusAnswer(net::TWSocket& sender, StatusClient& client);
    void StatusRespond(net::TWSocket& sender, StatusClient& client, int status, std::string_view type,
                       std::string_view body, const std::string& refusal);
    std::string hostName_;
    TDateTime statusSecond_{};
    int statusAnswers_ = 0;
    TDateTime flowNotified_{};
    // The relay's reusable UTF-8 buffer: one encoding per read, shared by every output.
    std::string relayBuffer_;
};

}  // namespace qel
