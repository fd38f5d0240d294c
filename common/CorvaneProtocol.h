#pragma once
// The command protocol between the relay service and its console: the
// service's names, the banners of its listening sockets, the command
// keywords and the beginnings by which the console recognises report lines.
// The service builds its reports from these and the console reads them with
// the same texts, so the two cannot drift apart.

namespace qel::protocol {

// The service for the service manager, and as the operator sees it.
inline constexpr char kServiceName[] = "QelCorvane";
inline constexpr char kServiceDisplayName[] = "Qel Corvane";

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

// Whole beginnings of report lines.
inline constexpr char kReportStart[] = "[";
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
// The access code of a fresh installation, which makes the console ask.
inline constexpr char kNoAccessCode[] = "Set email";

}  // namespace qel::protocol
