// The command channel and the command set. Lines come from command-port
// clients and from the upstream connection alike; replies go to the sender only.

#include "common/TolvUtils.h"
#include "service/Corvane.h"

namespace qel {

using namespace std::placeholders;

std::string TQelCorvane::DropWords(std::string line, int words)
{
    std::string word;
    for (int i = 0; i < words; ++i) ExtractField(" ", line, word);
    return line;
}

std::string TQelCorvane::NextArgument(std::string& args)
{
    std::string field;
    ExtractField(" ", args, field);
    return field;
}

// Tested in this order; a keyword that begins with another comes first.
const std::vector<TQelCorvane::Command>& TQelCorvane::CommandTable()
{
    static const std::vector<Command> table = {
        {"$RELOAD", &TQelCorvane::CmdReload},
        {"$TIME", &TQelCorvane::CmdTime},
        {"$CODE", &TQelCorvane::CmdCode},
        {"$SET INPUTSERVER", &TQelCorvane::CmdSetInputServer},
        {"$SET CODE", &TQelCorvane::CmdSetCode},
        {"$SET INPUT", &TQelCorvane::CmdSetInput},
        {"$REDIRECT ", &TQelCorvane::CmdRedirect},
        {"$SET OUTPUT ", &TQelCorvane::CmdSetOutput},
        {"$DISABLE INPUTLOG", &TQelCorvane::CmdDisableInputLog},
        {"$ENABLE INPUTLOG", &TQelCorvane::CmdEnableInputLog},
        {"$DISABLE ACTIVITYLOG", &TQelCorvane::CmdDisableActivityLog},
        {"$ENABLE ACTIVITYLOG", &TQelCorvane::CmdEnableActivityLog},
        {"$SET OUTPUTSERVER", &TQelCorvane::CmdSetOutputServer},
        {"$RECONNECT INPUT", &TQelCorvane::CmdReconnectInput},
        {"$RECONNECT OUTPUT", &TQelCorvane::CmdReconnectOutput},
        {"$DISABLE INPUTSERVER", &TQelCorvane::CmdDisableInputServer},
        {"$DISABLE INPUT", &TQelCorvane::CmdDisableInput},
        {"$DISABLE OUTPUTSERVER", &TQelCorvane::CmdDisableOutputServer},
        {"$DISABLE OUTPUT", &TQelCorvane::CmdDisableOutput},
        {"$STATUS", &TQelCorvane::CmdStatus},
        {"$SETTINGS", &TQelCorvane::CmdSettings},
        {"$CONNECTIONS", &TQelCorvane::CmdConnections},
        {"$SERVERS", &TQelCorvane::CmdServers},
        {"$SAVE", &TQelCorvane::CmdSave},
        {"$TOGGLEREFRESH", &TQelCorvane::CmdToggleRefresh},
    };
    return table;
}

const TQelCorvane::Command* TQelCorvane::FindCommand(std::string_view line)
{
    for (const Command& command : CommandTable())
        if (line.starts_with(command.Keyword)) return &command;
    return nullptr;
}

void TQelCorvane::CommandSocketClientConnect(net::TWSocketServer&, net::TWSocketClient& client, int)
{
    try {
        WriteActivityLog("Command Socket Connected.");
    } catch (const std::exception&) {
    }
    client.OnDataAvailable = std::bind(&TQelCorvane::CommandSocketDataAvailable, this, _1, _2);
    client.LineMode = true;
}

void TQelCorvane::CommandSocketDataAvailable(net::TWSocket& sender, int)
{
    sender.Tag = 0;
    const std::string line = net::TrimBlanks(codepage_.ToUtf8(sender.ReceivedLine()));
    if (line.empty() || line[0] != '$') return;
    const Command* command = FindCommand(line);
    if (command == nullptr) {
        Reply(sender, "[UNKNOWN Command:" + line + "]");
        return;
    }
    // A command that fails part way keeps what it did so far, and the sender
    // hears why instead of losing its connection.
    try {
        (this->*command->Handler)(sender, line);
    } catch (const std::exception& e) {
        Reply(sender, "[ERROR:" + line + " - " + e.what() + "]");
    }
}

void TQelCorvane::Reply(net::TWSocket& sender, const std::string& text)
{
    sender.SendLine(codepage_.FromUtf8(text));
}

void TQelCorvane::CmdReload(net::TWSocket& sender, const std::string&)
{
    ServiceCreate();
    Reply(sender, "[Service Settings Reloaded]");
}

void TQelCorvane::CmdTime(net::TWSocket&, const std::string&) { OutputClient.Tag = 0; }

void TQelCorvane::CmdCode(net::TWSocket& sender, const std::string&) { Reply(sender, "[SOURCE:" + accesscode + "]"); }

void TQelCorvane::ReconfigureServer(net::TWSocketServer& server, std::string args)
{
    if (server.State() != net::wsClosed) {
        server.Close();
        server.DisconnectAll();
    }
    if (!args.empty()) server.SetAddr(NextArgument(args));
    if (!args.empty()) server.SetPort(NextArgument(args));
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdSetInputServer(net::TWSocket& sender, const std::string& line)
{
    ReconfigureServer(InputServer, DropWords(line, 2));
    Reply(sender, "[InputServer Set to:" + InputServer.Addr() + ":" + InputServer.Port() + "]");
    if (InputServer.Port() != "-1") InputServer.Listen();
}

void TQelCorvane::CmdSetCode(net::TWSocket& sender, const std::string& line)
{
    const std::string code = net::TrimBlanks(DropWords(line, 2));
    if (code != accesscode) {
        accesscode = code;
        SaveSettings(SaveKind::Full);
        OutputClient.Close();
    }
    Reply(sender, "[SOURCE:" + accesscode + "]");
}

void TQelCorvane::CmdSetInput(net::TWSocket& sender, const std::string& line)
{
    std::string args = DropWords(line, 2);
    if (InputClient.State() != net::wsClosed) InputClient.Close();
    if (!args.empty()) InputClient.SetAddr(NextArgument(args));
    if (!args.empty()) InputClient.SetPort(NextArgument(args));
    SaveSettings(SaveKind::Partial);
    InputClient.Connect();
    InputClient.Tag = 0;
    Reply(sender, "[InputClient Set to:" + InputClient.Addr() + ":" + InputClient.Port() + "]");
}

void TQelCorvane::CmdRedirect(net::TWSocket&, const std::string& line)
{
    std::string args = DropWords(line, 1);
    RedirectIP = NextArgument(args);
    RedirectPort = NextArgument(args);
    if (RedirectIP == "0.0.0.0") RedirectIP = OutputClient.Addr();
    WriteActivityLog("[" + TimeStamp() + "] " + args);
    if (OutputClient.State() != net::wsClosed) {
        try {
            OutputClient.CloseDelayed();
        } catch (const std::exception&) {
        }
    }
}

void TQelCorvane::CmdSetOutput(net::TWSocket& sender, const std::string& line)
{
    std::string args = DropWords(line, 2);
    if (OutputClient.State() != net::wsClosed) OutputClient.CloseDelayed();
    if (!args.empty()) ManagerIP = net::TrimBlanks(NextArgument(args));
    if (!args.empty()) ManagerPort = NextArgument(args);
    RedirectPort = ManagerPort;
    RedirectIP = ManagerIP;
    SaveSettings(SaveKind::Full);
    OutputClient.Tag = 0;
    Reply(sender, "[OutputClient Set to:" + ManagerIP + ":" + ManagerPort + "]");
}

void TQelCorvane::CmdDisableInputLog(net::TWSocket&, const std::string&)
{
    loginput = false;
    CloseInputLog();
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdEnableInputLog(net::TWSocket&, const std::string&)
{
    loginput = true;
    try {
        OpenInputLog();
    } catch (const std::exception&) {
        loginput = false;
    }
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdDisableActivityLog(net::TWSocket&, const std::string&)
{
    logactivity = false;
    CloseActivityLog();
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdEnableActivityLog(net::TWSocket&, const std::string&)
{
    try {
        OpenActivityLog();
        logactivity = true;
    } catch (const std::exception&) {
        logactivity = false;
    }
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdSetOutputServer(net::TWSocket& sender, const std::string& line)
{
    ReconfigureServer(OutputServer, DropWords(line, 2));
    if (OutputServer.Port() != "-1") OutputServer.Listen();
    Reply(sender, "[OutputServer Set to:" + OutputServer.Addr() + ":" + OutputServer.Port() + "]");
}

void TQelCorvane::CmdReconnectInput(net::TWSocket& sender, const std::string&)
{
    InputClient.Close();
    Reply(sender, "[Input Client Reconnecting:" + InputClient.Addr() + ":" + InputClient.Port() + "]");
}

void TQelCorvane::CmdReconnectOutput(net::TWSocket& sender, const std::string&)
{
    const std::string target = OutputClient.Addr() + ":" + OutputClient.Port();
    OutputClient.CloseDelayed();
    Reply(sender, "[OutputClient Reconnecting:" + target + "]");
}

void TQelCorvane::CmdDisableInputServer(net::TWSocket& sender, const std::string&)
{
    InputServer.Close();
    InputServer.DisconnectAll();
    Reply(sender, "[InputServer Disabled.]");
}

void TQelCorvane::CmdDisableInput(net::TWSocket& sender, const std::string&)
{
    InputClient.Tag = -1;
    InputClient.Close();
    Reply(sender, "[InputClient Disabled.]");
}

void TQelCorvane::CmdDisableOutputServer(net::TWSocket& sender, const std::string&)
{
    OutputServer.Close();
    OutputServer.DisconnectAll();
    Reply(sender, "[OutputServer Disabled.]");
}

void TQelCorvane::CmdDisableOutput(net::TWSocket& sender, const std::string&)
{
    OutputClient.Tag = -1;
    OutputClient.CloseDelayed();
    Reply(sender, "[OutputClient Disabled.]");
}

void TQelCorvane::CmdStatus(net::TWSocket& sender, const std::string&)
{
    for (const std::string& text : StatusReport()) Reply(sender, text);
}

void TQelCorvane::CmdSettings(net::TWSocket& sender, const std::string&)
{
    for (const std::string& text : SettingsReport()) Reply(sender, text);
}

void TQelCorvane::CmdConnections(net::TWSocket& sender, const std::string&)
{
    for (const std::string& text : ConnectionsReport()) Reply(sender, text);
}

void TQelCorvane::CmdServers(net::TWSocket& sender, const std::string&) { ScanForServers(sender); }

void TQelCorvane::CmdSave(net::TWSocket&, const std::string&) { SaveSettings(SaveKind::Full); }

void TQelCorvane::CmdToggleRefresh(net::TWSocket& sender, const std::string&)
{
    RefreshRequest = !RefreshRequest;
    Reply(sender, RefreshRequest ? "[RefreshRequest Enabled." : "[RefreshRequest Disabled.");
}

}  // namespace qel
