#pragma once
// The command protocol between the relay service and its console: the
// service's names, the banners of its listening sockets, the command
// keywords and the beginnings by which the console recognises report lines.
// The service builds its reports from these and the console reads them with
// the same texts, so the two cannot drift apart. Every line the service
// sends is built below from these pieces; the service spells none itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::protocol {

// The service for the service manager, and as the operator sees it.
inline constexpr char kServiceName[] = "QelCorvane";
inline constexpr char kServiceDisplayName[] = "Qel Corvane";

// Where each side connects and listens when nothing says otherwise. The
// service's built-in sockets, its settings table, its scan and the console's
// fields, model and search all take them from here.
inline constexpr char kLocalHost[] = "localhost";
// The same host as the command port's built-in address and the INI file's
// fallback for the input address spell it; installed keys and "$SETTINGS"
// show it so.
inline constexpr char kLocalHostCapitalised[] = "Localhost";
inline constexpr char kDefaultCommandPort[] = "45000";
inline constexpr char kDefaultFeedPort[] = "50000";
inline constexpr char kDefaultUpstreamPort[] = "51000";
// The ports on which the searches look for a feed source on a host, in this
// order.
inline constexpr const char* kFeedProbePorts[] = {"50003", kDefaultFeedPort};

// The first line each listening socket sends to a new client.
inline constexpr char kCommandPortBanner[] = "Qel Corvane Command Port";
inline constexpr char kInputServerBanner[] = "Qel Corvane Input Server";
inline constexpr char kOutputServerBanner[] = "Qel Corvane Output";

// The command keywords, as the service matches them at the start of a line;
// arguments follow after a blank. "$REDIRECT " and "$SET OUTPUT " end in
// their blank, so that "$SET OUTPUTSERVER" is not taken for "$SET OUTPUT ".
inline constexpr char kReload[] = "$RELOAD";
inline constexpr char kTime[] = "$TIME";
inline constexpr char kCode[] = "$CODE";
inline constexpr char kSetInputServer[] = "$SET INPUTSERVER";
inline constexpr char kSetCode[] = "$SET CODE";
inline constexpr char kSetInput[] = "$SET INPUT";
inline constexpr char kRedirect[] = "$REDIRECT ";
inline constexpr char kSetOutput[] = "$SET OUTPUT ";
inline constexpr char kDisableInputLog[] = "$DISABLE INPUTLOG";
inline constexpr char kEnableInputLog[] = "$ENABLE INPUTLOG";
inline constexpr char kDisableActivityLog[] = "$DISABLE ACTIVITYLOG";
inline constexpr char kEnableActivityLog[] = "$ENABLE ACTIVITYLOG";
inline constexpr char kSetOutputServer[] = "$SET OUTPUTSERVER";
inline constexpr char kReconnectInput[] = "$RECONNECT INPUT";
inline constexpr char kReconnectOutput[] = "$RECONNECT OUTPUT";
inline constexpr char kDisableInputServer[] = "$DISABLE INPUTSERVER";
inline constexpr char kDisableInput[] = "$DISABLE INPUT";
inline constexpr char kDisableOutputServer[] = "$DISABLE OUTPUTSERVER";
inline constexpr char kDisableOutput[] = "$DISABLE OUTPUT";
inline constexpr char kStatus[] = "$STATUS";
inline constexpr char kSettings[] = "$SETTINGS";
inline constexpr char kConnections[] = "$CONNECTIONS";
inline constexpr char kServers[] = "$SERVERS";
inline constexpr char kSave[] = "$SAVE";
inline constexpr char kToggleRefresh[] = "$TOGGLEREFRESH";
// What the service sends upstream first on every new upstream connection,
// followed by the access code.
inline constexpr char kRegister[] = "$REGISTER ";

// The service's items; each report line about one begins with "[" and its name.
inline constexpr char kCommandSocket[] = "CommandSocket";
inline constexpr char kInputClient[] = "InputClient";
inline constexpr char kInputServer[] = "InputServer";
inline constexpr char kOutputClient[] = "OutputClient";
inline constexpr char kOutputServer[] = "OutputServer";

// What follows an item's name in its report lines.
inline constexpr char kSetTo[] = " Set to:";
inline constexpr char kListening[] = " Listening";
inline constexpr char kConnectionsEnd[] = " connections.]";
inline constexpr char kReceivingFrom[] = "Receiving from";
inline constexpr char kSendingTo[] = "Sending to";
inline constexpr char kClosed[] = " Closed.]";
inline constexpr char kClosedAndDisabled[] = " Closed and Disabled.]";
inline constexpr char kDisabled[] = " Disabled.]";
inline constexpr char kOpened[] = " Opened.]";
inline constexpr char kBound[] = " Bound.]";
inline constexpr char kConnectingTo[] = "Connecting to";
inline constexpr char kReconnecting[] = " Reconnecting:";
// Between an item's state and its count or peer, and after a count.
inline constexpr char kDash[] = " - ";

// Whole beginnings of report lines.
inline constexpr char kReportStart[] = "[";
inline constexpr char kReportEnd[] = "]";
inline constexpr char kSettingsReloaded[] = "[Service Settings Reloaded]";
inline constexpr char kSource[] = "[SOURCE:";
inline constexpr char kActivityLog[] = "[ActivityLog";
inline constexpr char kInputLog[] = "[InputLog";
inline constexpr char kActivityLogTrue[] = "[ActivityLog Set to: TRUE]";
inline constexpr char kActivityLogFalse[] = "[ActivityLog Set to: FALSE]";
inline constexpr char kInputLogTrue[] = "[InputLog Set to: TRUE]";
inline constexpr char kInputLogFalse[] = "[InputLog Set to: FALSE]";
inline constexpr char kRefreshRequest[] = "[RefreshRequest";
inline constexpr char kRefreshEnabled[] = "[RefreshRequest Enabled.";
inline constexpr char kRefreshDisabled[] = "[RefreshRequest Disabled.";
inline constexpr char kFoundServer[] = "[Server[";
// The beginning of the service's answer to a command that failed.
inline constexpr char kError[] = "[ERROR:";
// The answer to a line that begins with "$" and matches no keyword.
inline constexpr char kUnknownCommand[] = "[UNKNOWN Command:";
// "$RECONNECT INPUT" names the input client with a blank in its answer.
inline constexpr char kInputClientReconnecting[] = "[Input Client Reconnecting:";
// The access code of a fresh installation, which makes the console ask.
inline constexpr char kNoAccessCode[] = "Set email";

// The service's lines, each from the pieces above.

// "[" name and what follows the name.
inline std::string ItemLine(std::string_view name, std::string_view after)
{
    std::string line = kReportStart;
    line.append(name).append(after);
    return line;
}
// A client's or the command port's configured address and port.
inline std::string SetToLine(std::string_view name, std::string_view address, std::string_view port)
{
    return ItemLine(name, kSetTo).append(address).append(":").append(port).append(kReportEnd);
}
// A listening server's configured address and port, and its client count.
inline std::string ServerSetToLine(std::string_view name, std::string_view address, std::string_view port, int count)
{
    return ItemLine(name, kSetTo) + std::string(address) + ":" + std::string(port) + kDash + std::to_string(count) +
           kConnectionsEnd;
}
inline std::string ListeningLine(std::string_view name, int count)
{
    return ItemLine(name, kListening) + kDash + std::to_string(count) + kConnectionsEnd;
}
// An outgoing client's state in the status report: "[Name word target]".
inline std::string ClientStateLine(std::string_view name, std::string_view word, std::string_view target)
{
    return ItemLine(name, " ").append(word).append(" ").append(target).append(kReportEnd);
}
// An outgoing client in the connection list: "[Name word - target]".
inline std::string ConnectionLine(std::string_view name, std::string_view word, std::string_view target)
{
    return ItemLine(name, " ").append(word).append(kDash).append(target).append(kReportEnd);
}
// A server's client at its place in the server's list.
inline std::string PeerLine(std::string_view server, int index, std::string_view peer)
{
    return ItemLine(server, kReportStart) + std::to_string(index) + kReportEnd + kDash + std::string(peer) +
           kReportEnd;
}
inline std::string FoundServerLine(std::size_t index, std::string_view address, std::string_view port)
{
    return kFoundServer + std::to_string(index) + kReportEnd + kDash + std::string(address) + ":" +
           std::string(port) + kReportEnd;
}
inline std::string SourceLine(std::string_view code) { return std::string(kSource).append(code).append(kReportEnd); }
inline std::string UnknownCommandLine(std::string_view line)
{
    return std::string(kUnknownCommand).append(line).append(kReportEnd);
}
// A command that failed: the command as received and why.
inline std::string ErrorLine(std::string_view line, std::string_view why)
{
    return std::string(kError).append(line).append(kDash).append(why).append(kReportEnd);
}

}  // namespace qel::protocol
