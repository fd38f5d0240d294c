// The module itself: its components and their fixed settings, and the order in
// which the service opens and closes its resources.

#include "service/Corvane.h"

#include <cstdlib>
#include <filesystem>

#include "platform/registry/Registry.h"
#include "platform/service_host/ServiceNotify.h"
#include "platform/system/System.h"

namespace qel {

// A non-empty QEL_CORVANE_HOME wins; otherwise the executable's directory is used.
// QEL_CORVANE_LOGS is checked only for presence, so setting it to empty still sets LogDir to
// empty.
TCorvaneOptions TCorvaneOptions::FromEnvironment()
{
    TCorvaneOptions options;
    const char* home = std::getenv("QEL_CORVANE_HOME");
    if (home != nullptr && *home != '\0') {
        options.HomeDir = home;
    } else {
        options.HomeDir = sys::ExecutableDirectory();
    }
    const char* logs = std::getenv("QEL_CORVANE_LOGS");
    if (logs != nullptr) options.LogDir = logs;
    options.RegistryPath = reg::TRegistry::DefaultPath();
    return options;
}

// Each socket gets its address, port, banner and handlers, and the three servers share connection
// limits. The command and feed-server clients share one line-text rule, and the application error
// handler routes to this module. ServiceCreate runs last, after every default above is in place. A
// failure there is logged and construction still completes.
TQelCorvane::TQelCorvane(net::EventLoop& loop, TCorvaneOptions options)
    : svc::TService(ServiceName, protocol::kServiceDisplayName, loop),
      InputServer(loop, protocol::kInputServer),
      OutputServer(loop, protocol::kOutputServer),
      InputClient(loop, protocol::kInputClient),
      OutputClient(loop, protocol::kOutputClient),
      tmrHealthCheck(loop),
      CommandSocket(loop, protocol::kCommandSocket),
      RefreshClient(loop, "RefreshClient"),
      StatusServer(loop, "StatusServer"),
      options_(std::move(options)),
      codepage_(CodePage::FromEnvironment())
{
    InputServer.SetAddr("0.0.0.0");
    // Port "-1" leaves this server off: StartService listens only on a port other than "-1", and
    // StartLine leaves such a server out.
    InputServer.SetPort("-1");
    InputServer.Banner = protocol::kInputServerBanner;
    InputServer.OnChangeState = std::bind_front(&TQelCorvane::LogInputActivity, this);
    InputServer.OnClientConnect = std::bind_front(&TQelCorvane::InputServerClientConnect, this);

    OutputServer.SetAddr("0.0.0.0");
    OutputServer.SetPort("-1");
    OutputServer.Banner = protocol::kOutputServerBanner;
    OutputServer.OnChangeState = std::bind_front(&TQelCorvane::LogOutputActivity, this);
    OutputServer.OnClientConnect = std::bind_front(&TQelCorvane::OutputServerClientConnect, this);

    InputClient.SetAddr(protocol::kLocalHost);
    InputClient.SetPort(protocol::kDefaultFeedPort);
    InputClient.LineMode = true;
    InputClient.OnDataAvailable = std::bind_front(&TQelCorvane::InputServerDataAvailable, this);
    InputClient.OnChangeState = std::bind_front(&TQelCorvane::LogInputActivity, this);
    InputClient.OnLineDropped = std::bind_front(&TQelCorvane::LineDropped, this);

    OutputClient.SetAddr(DefaultUpstreamHost);
    OutputClient.SetPort(protocol::kDefaultUpstreamPort);
    OutputClient.LineMode = true;
    OutputClient.OnDataAvailable = std::bind_front(&TQelCorvane::CommandSocketDataAvailable, this);
    OutputClient.OnSessionConnected = std::bind_front(&TQelCorvane::LogOutputConnection, this);
    OutputClient.OnChangeState = std::bind_front(&TQelCorvane::LogOutputActivity, this);
    OutputClient.OnError = std::bind_front(&TQelCorvane::OutputClientError, this);
    OutputClient.OnBgException = std::bind_front(&TQelCorvane::OutputClientBgException, this);
    OutputClient.OnLineDropped = std::bind_front(&TQelCorvane::LineDropped, this);

    // The tick interval comes from options_, so it is fixed when the module is constructed.
    tmrHealthCheck.Interval = options_.TickInterval;
    tmrHealthCheck.OnTimer = [this](net::TTimer&) {
        // Proof for the service manager's watchdog that the loop still turns.
        svc::NotifyWatchdog();
        // An error ends the tick and goes through the error policy (once,
        // then counted); the next tick tries again.
        RunBackgroundStep(kHealthCheck, [this] { HealthCheck(); });
    };

    CommandSocket.SetAddr(protocol::kLocalHostCapitalised);
    CommandSocket.SetPort(protocol::kDefaultCommandPort);
    CommandSocket.Banner = protocol::kCommandPortBanner;
    CommandSocket.OnClientConnect = std::bind_front(&TQelCorvane::CommandSocketClientConnect, this);
    CommandSocket.OnClientDisconnect = std::bind_front(&TQelCorvane::CommandSocketClientDisconnect, this);

    // The command socket gets its own per-peer and per-network limits, while total clients and the
    // loopback reserve are the same for all three servers.
    for (net::TWSocketServer* server : {&InputServer, &OutputServer, &CommandSocket}) {
        server->MaxClients = ClientsPerServer;
        server->MaxClientsPerPeer = server == &CommandSocket ? CommandClientsPerPeer : ClientsPerPeer;
        server->MaxClientsPerNetwork = server == &CommandSocket ? CommandClientsPerNetwork : ClientsPerNetwork;
        server->LoopbackReserve = LoopbackReserve;
        server->OnClientRefused = std::bind_front(&TQelCorvane::ServerClientRefused, this);
    }
    Loop().SetOutputBudget(OutputBudget);
    // Commands and feed lines are text of the code page: a peer whose bytes
    // are not is no command client and no feed source.
    const auto text = std::make_shared<const net::TLineText>(
        net::TLineText{.Bytes = codepage_.LineBytes(), .Utf8 = codepage_.IsUtf8()});
    CommandSocket.ClientLineText = text;
    InputServer.ClientLineText = text;

    InitStatus();

    RefreshClient.SetAddr(protocol::kLocalHost);
    RefreshClient.SetPort(protocol::kDefaultFeedPort);
    RefreshClient.LineMode = true;
    RefreshClient.OnChangeState = std::bind_front(&TQelCorvane::RefreshClientChangeState, this);

    // The handler captures this, which is why the destructor resets it to nullptr before the
    // module goes away.
    net::SetApplicationErrorHandler(
        [this](const std::string& where, const std::exception& e) { ApplicationError(where, e); });

    // A failed load is reported and the module is created all the same.
    try {
        ServiceCreate();
    } catch (const std::exception& e) {
        Log(TLogKind::Bare, std::string("Loading the settings failed: ") + e.what(), TLogTo::System);
    }
}

// The destructor must not throw, so a failed full save is swallowed here. The log files are closed
// only when they are open, and the error handler is cleared last.
TQelCorvane::~TQelCorvane()
{
    try {
        SaveSettings(SaveKind::Full);
    } catch (const std::exception&) {
        // SaveSettings has said why, in both logs.
    }
    if (LogFile != nullptr) std::fclose(LogFile);
    if (ActivityLog != nullptr) std::fclose(ActivityLog);
    net::SetApplicationErrorHandler(nullptr);
}

// Writes the description only when OpenKey succeeds. A key that cannot be opened is passed over
// without an error.
void TQelCorvane::ServiceAfterInstall()
{
    reg::TRegistry registry(options_.RegistryPath);
    if (registry.OpenKey(svc::ServiceKey(Name()), false)) {
        registry.WriteString("Description", "TCP/IP Socket data Corvane service.");
        registry.CloseKey();
    }
}

// Always accepts the start; resources are opened later, in ServiceExecute.
void TQelCorvane::ServiceStart(bool& started) { started = true; }

// Order: open resources, log the start line, take the first status as the baseline and report
// ready with it, then run the loop. An exception out of Run is reported, and the loop starts again
// until Terminated, so a single failing callback does not end the service.
void TQelCorvane::ServiceExecute()
{
    StartService();
    svc::LogProgress(StartLine());
    // Until this baseline is set, NoteConnections sends nothing.
    notifiedStatus_ = ServiceStatus();
    svc::NotifyReady(*notifiedStatus_);
    while (!Terminated()) {
        try {
            Loop().Run();
        } catch (const std::exception& e) {
            ApplicationError("Event loop", e);
        }
    }
    StopService();
    svc::LogProgress("Qel Corvane stopped.");
}

std::string TQelCorvane::StartLine() const
{
    auto at = [](const net::TWSocketBase& socket) { return socket.Addr() + ":" + socket.Port(); };
    std::string line = "Qel Corvane started: command port " + at(CommandSocket) + ", feed " + at(InputClient) +
                       ", upstream " + at(OutputClient);
    // Servers left at port "-1" are not listening and are left out of the line.
    if (InputServer.Port() != "-1") line += ", input server " + at(InputServer);
    if (OutputServer.Port() != "-1") line += ", output server " + at(OutputServer);
    line += "; logs in " + LogDirectory() + " (activity log " +
            (logactivity ? "on" : "off") + ", input log " + (loginput ? "on" : "off") + "), settings in " +
            options_.RegistryPath + " and " + IniFileName();
    // The service saves only into an existing key: without one, a run by
    // hand would seem to take setting commands and forget them all.
    const std::string key = svc::ServiceKey(Name());
    // Without the key, the line ends with how to create it. An empty RegistryPath suggests the
    // install command. Otherwise it gives a shell line writing the registry file header and key,
    // preceded by mkdir -p when the path has a directory part.
    if (!reg::TRegistry(options_.RegistryPath).KeyExists(key)) {
        line += "; no service key there, so changes to the settings are not kept: create it with ";
        const std::string dir = std::filesystem::path(options_.RegistryPath).parent_path().string();
        if (options_.RegistryPath.empty())
            line += "Qel_Corvane -INSTALL";
        else
            line += (dir.empty() ? "" : "mkdir -p " + dir + " && ") +
                    "printf '%s\\n\\n[%s]\\n' 'Windows Registry Editor Version 5.00' 'HKEY_LOCAL_MACHINE" + key +
                    "' > " + options_.RegistryPath;
    }
    return line;
}

// Builds one line from socket states. A Tag below zero reads as disabled. A connected feed, a
// listening input server with one client and a disabled upstream give "receiving from A:P, 1 feed
// source, upstream disabled".
std::string TQelCorvane::ServiceStatus() const
{
    auto at = [](const net::TWSocketBase& socket) { return socket.Addr() + ":" + socket.Port(); };
    auto connected = [](const net::TWSocketServer& server, const char* what) {
        int count = 0;
        for (int i = 0; i < server.ClientCount(); ++i)
            if (server.Client(i).State() == net::wsConnected) ++count;
        // Counts only clients in the connected state. The plural s is added for any count but one:
        // 0 gives "0 consumers".
        return ", " + std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    std::string line = InputClient.State() == net::wsConnected ? "receiving from " + at(InputClient)
                       : InputClient.Tag < 0                   ? std::string("feed disabled")
                                                               : "waiting for the feed at " + at(InputClient);
    if (InputServer.State() == net::wsListening) line += connected(InputServer, "feed source");
    line += OutputClient.State() == net::wsConnected ? ", sending to " + at(OutputClient)
            : OutputClient.Tag < 0                   ? std::string(", upstream disabled")
                                                     : ", upstream " + at(OutputClient) + " not connected";
    if (OutputServer.State() == net::wsListening) line += connected(OutputServer, "consumer");
    return line;
}

// Sends only when the text differs from the last one sent, so repeated calls with an unchanged
// state send nothing. Before ServiceExecute sets the baseline, or once terminating, it does
// nothing.
void TQelCorvane::NoteConnections()
{
    if (!notifiedStatus_ || Terminated()) return;
    std::string status = ServiceStatus();
    if (status == *notifiedStatus_) return;
    svc::NotifyStatus(status);
    notifiedStatus_ = std::move(status);
}

void TQelCorvane::StartService()
{
    scanning = false;
    // A log refused for a symbolic link is reported and stays closed; the
    // relay runs all the same. Any other open failure ends the start.
    try {
        OpenInputLog();
    } catch (const ELogRefused& e) {
        BackgroundStep(kOpenInputLog, e.what());
    }
    try {
        OpenActivityLog();
    } catch (const ELogRefused& e) {
        BackgroundStep(kOpenActivityLog, e.what());
    }
    WriteSettingNotes();
    // The listens and WriteSettingNotes are not wrapped. Anything they throw leaves StartService,
    // and ServiceExecute, before the health check timer is enabled.
    CommandSocket.Listen();
    if (OutputServer.Port() != "-1") OutputServer.Listen();
    if (InputServer.Port() != "-1") InputServer.Listen();
    if (StatusServer.Port() != "-1") RunBackgroundStep(kOpenStatusServer, [this] { StatusServer.Listen(); });
    // The health check retries both every second.
    RunBackgroundStep(kStartInput, [this] { InputClient.Connect(); });
    // The upstream is connected here only when the feed already reports connected right after its
    // own connect; otherwise the health check does it.
    if (InputClient.State() == net::wsConnected) RunBackgroundStep(kStartUpstream, [this] { OutputClient.Connect(); });
    // Enabled last, so the first tick runs only after every start step above.
    tmrHealthCheck.SetEnabled(true);
}

void TQelCorvane::StopService()
{
    InputServer.Close();
    InputClient.Close();
    OutputServer.Close();
    OutputClient.Close();
    StatusServer.Close();
    // Closing first stops new clients from being accepted before the existing ones are dropped.
    StatusServer.DisconnectAll();
    // With logactivity off, the logs are not closed here; the destructor closes LogFile and
    // ActivityLog.
    if (logactivity) {
        CloseInputLog();
        Log(TLogKind::TimeAtEnd, "---- [] ---- Qel_Corvane shutdown at: ");
        CloseActivityLog();
    }
}

std::string TQelCorvane::TimeStamp() const
{
    // The clock comes from options_.Now, formatted as local time "yyyy-mm-dd hh:mm:ss".
    return sys::FormatLocalTime(options_.Now());
}

// Gives "[yyyy-mm-dd hh:mm:ss] text", with the current local time in the brackets.
std::string TQelCorvane::Stamped(const std::string& text) const { return "[" + TimeStamp() + "] " + text; }

}  // namespace qel
