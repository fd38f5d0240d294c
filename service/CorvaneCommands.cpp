// The command channel and the command set. Lines come from command-port
// clients and from the upstream connection alike; replies go to the sender only.

#include <cctype>

#include "common/TolvUtils.h"
#include "service/Corvane.h"

namespace qel {

std::string ShowControlBytes(std::string_view text)
{
    return ShapeLogLine(TLogKind::Bare, text, {}, std::string_view::npos);
}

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

// Tested in this order; a keyword that begins with another comes first. A
// row's reply, when it has one, follows once its handler has done its work.
const std::vector<TQelCorvane::Command>& TQelCorvane::CommandTable()
{
    namespace p = protocol;
    using A = Arguments;
    using T = TQelCorvane;
    static const std::vector<Command> table = {
        {p::kReload, &T::CmdReload, A::None, p::kSettingsReloaded},
        {p::kTime, &T::CmdTime},
        {p::kCode, &T::CmdCode},
        {p::kSetInputServer, &T::CmdSetInputServer, A::Server},
        {p::kSetCode, &T::CmdSetCode, A::Text},
        {p::kSetInput, &T::CmdSetInput, A::Client},
        {p::kRedirect, &T::CmdRedirect, A::Text},
        {p::kSetOutput, &T::CmdSetOutput, A::Client},
        {p::kDisableInputLog, &T::CmdDisableInputLog},
        {p::kEnableInputLog, &T::CmdEnableInputLog},
        {p::kDisableActivityLog, &T::CmdDisableActivityLog},
        {p::kEnableActivityLog, &T::CmdEnableActivityLog},
        {p::kSetOutputServer, &T::CmdSetOutputServer, A::Server},
        {p::kReconnectInput, &T::CmdReconnectInput},
        {p::kReconnectOutput, &T::CmdReconnectOutput},
        {p::kDisableInputServer, &T::CmdDisableInputServer, A::None, p::ItemLine(p::kInputServer, p::kDisabled)},
        {p::kDisableInput, &T::CmdDisableInput, A::None, p::ItemLine(p::kInputClient, p::kDisabled)},
        {p::kDisableOutputServer, &T::CmdDisableOutputServer, A::None, p::ItemLine(p::kOutputServer, p::kDisabled)},
        {p::kDisableOutput, &T::CmdDisableOutput, A::None, p::ItemLine(p::kOutputClient, p::kDisabled)},
        {p::kStatus, &T::CmdStatus},
        {p::kSettings, &T::CmdSettings},
        {p::kConnections, &T::CmdConnections},
        {p::kServers, &T::CmdServers},
        {p::kSave, &T::CmdSave},
        {p::kToggleRefresh, &T::CmdToggleRefresh},
    };
    return table;
}

namespace {

bool IsPort(const std::string& port)
{
    try {
        net::ParsePort(port);
        return true;
    } catch (const net::ESocketException&) {
        return false;
    }
}

// As net::TrimBlanks, without the copy: every command line is checked.
std::string_view TrimmedBlanks(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
    return text;
}

// Takes the next line, with its line end, off rest.
std::string_view NextLine(std::string_view& rest, std::string_view lineEnd)
{
    const std::size_t end = rest.find(lineEnd);
    const std::size_t size = end == std::string_view::npos ? rest.size() : end + lineEnd.size();
    const std::string_view line = rest.substr(0, size);
    rest.remove_prefix(size);
    return line;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

// A stored address or port with a control byte could never be saved, and a
// port that is not a number would fail every connection attempt: both are
// refused before the command changes anything. A redirect's address and port
// are the upstream server's to choose and are stored as they come.
std::string TQelCorvane::ArgumentFault(const Command& command, const std::string& line)
{
    if (command.Takes == Arguments::None) return {};
    for (char c : line)
        if (static_cast<unsigned char>(c) < 32) return "control characters are not allowed in a command";
    if (command.Takes == Arguments::Text) return {};

    // Missing arguments keep the current value.
    std::string args = DropWords(line, 2);
    if (args.empty()) return {};
    if (NextArgument(args).empty()) return "the address must not be empty";
    if (args.empty()) return {};
    const std::string port = NextArgument(args);
    if (command.Takes == Arguments::Server && port == "-1") return {};
    if (!IsPort(port))
        return command.Takes == Arguments::Server ? "the port must be a whole number from 1 to 65535, or -1 for off"
                                                  : "the port must be a whole number from 1 to 65535";
    return {};
}

bool TQelCorvane::LooksLikeHttp(std::string_view line)
{
    const std::string_view text = TrimmedBlanks(line);
    if (StartsWithNoCase(text, "Host:") || StartsWithNoCase(text, "Origin:")) return true;
    // A method a browser may send, and a blank: the line's end need not be here yet.
    for (std::string_view method : {"GET ", "HEAD ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ",
                                    "TRACE "})
        if (StartsWithNoCase(text, method)) return true;
    // Any other method word, a blank, a target, a blank, then the protocol.
    const std::size_t method = text.find(' ');
    if (method == std::string::npos || method == 0) return false;
    for (std::size_t i = 0; i < method; ++i)
        if (!std::isalpha(static_cast<unsigned char>(text[i]))) return false;
    const std::size_t target = text.find(' ', method + 1);
    if (target == std::string::npos || target == method + 1) return false;
    return StartsWithNoCase(text.substr(target + 1), "HTTP/");
}

const TQelCorvane::Command* TQelCorvane::FindCommand(std::string_view line)
{
    for (const Command& command : CommandTable())
        if (line.starts_with(command.Keyword)) return &command;
    return nullptr;
}

// The command port hands out the access code and changes what the service
// does: on a machine with several accounts, of the local users only root, the
// service's own user and the members of its group may use it. A peer on
// another machine is left to the port's address, as before.
bool TQelCorvane::AdmitCommandUser(net::TWSocketServer& server, net::TWSocketClient& client)
{
    const std::optional<unsigned> user = options_.PeerOwner(client);
    if (!user) return true;
    std::string why;
    if (*user == net::TWSocket::UnknownOwner) {
        why = "is a user the system did not name";
    } else if (!options_.IsCommandUser(*user, commandgroup)) {
        why = "is not root, the service's user or a member of group " + commandgroup;
    } else if (!sys::IsOwnUser(*user)) {
        // Root and the service's own user can stop the service anyway.
        int held = 0;
        for (const auto& [socket, owner] : commandUser_) held += owner == *user ? 1 : 0;
        if (held >= CommandClientsPerUser) why = "holds " + std::to_string(held) + " command connections already";
    }
    if (why.empty()) {
        commandUser_[&client] = *user;
        return true;
    }
    const std::string peer = client.GetPeerAddr() + ":" + client.GetPeerPort();
    client.Close();
    LogRated(server, "connections", TLogKind::Stamped,
             "Command Socket: local user " +
                 (*user == net::TWSocket::UnknownOwner ? std::string("?") : std::to_string(*user)) + " at " + peer +
                 " " + why + ", connection closed.");
    return false;
}

void TQelCorvane::CommandSocketClientConnect(net::TWSocketServer& server, net::TWSocketClient& client, int)
{
    if (!AdmitCommandUser(server, client)) return;
    LogRated(server, "connections", TLogKind::Bare, "Command Socket Connected.");
    commandHeard_[&client] = options_.Now();
    client.OnDataReceived = [this](net::TWSocket& sender, std::string_view pending) {
        commandHeard_[&sender] = options_.Now();
        ScreenWebRequest(sender, pending);
    };
    client.OnDataAvailable = std::bind_front(&TQelCorvane::CommandSocketDataAvailable, this);
    client.OnLineDropped = std::bind_front(&TQelCorvane::LineDropped, this);
    client.OnByteRefused = std::bind_front(&TQelCorvane::ByteRefused, this);
    client.LineMode = true;
}

void TQelCorvane::CommandSocketClientDisconnect(net::TWSocketServer&, net::TWSocketClient& client, int)
{
    commandHeard_.erase(&client);
    commandUser_.erase(&client);
}

void TQelCorvane::CloseIdleCommandClients()
{
    const TDateTime now = options_.Now();
    for (int i = 0; i < CommandSocket.ClientCount(); ++i) {
        net::TWSocketClient& client = CommandSocket.Client(i);
        const auto heard = commandHeard_.find(&client);
        if (client.State() != net::wsConnected || heard == commandHeard_.end() ||
            now - heard->second < CommandIdleTimeout)
            continue;
        const std::string peer = client.GetPeerAddr() + ":" + client.GetPeerPort();
        client.Close();
        LogRated(CommandSocket, "connections", TLogKind::Stamped,
                 "Command Socket: " + peer + " sent nothing for " + std::to_string(CommandIdleTimeout.count()) +
                     " minutes, connection closed.");
    }
}

// A web page in the operator's browser (or any browser on the LAN) can reach
// the command port and the input server: a read that holds a line of its
// request, before or after other lines and finished or not, closes the
// client before any line of that read is used.
void TQelCorvane::ScreenWebRequest(net::TWSocket& sender, std::string_view pending)
{
    for (std::string_view rest = pending; !rest.empty();) {
        // Every request line and header begins with a letter; a feed line or
        // a command ("$") is passed at its first byte.
        const std::string_view line = TrimmedBlanks(NextLine(rest, sender.LineEnd));
        if (line.empty() || !std::isalpha(static_cast<unsigned char>(line.front())) || !LooksLikeHttp(line)) continue;
        RefuseClient(sender, "HTTP request");
        return;
    }
}

void TQelCorvane::ByteRefused(net::TWSocket& sender, unsigned char byte)
{
    static const char digits[] = "0123456789ABCDEF";
    RefuseClient(sender, std::string("bytes that are not text (0x") + digits[byte >> 4] + digits[byte & 15] + ")");
}

void TQelCorvane::RefuseClient(net::TWSocket& sender, const std::string& what)
{
    const net::TWSocketServer& server = static_cast<net::TWSocketClient&>(sender).Server();
    const std::string peer = sender.GetPeerAddr() + ":" + sender.GetPeerPort();
    sender.Close();
    WriteConnectionLog(server, Stamped((&server == &CommandSocket ? std::string("Command Socket") : server.Name) +
                                       ": " + what + " from " + peer + " refused, connection closed."));
}

void TQelCorvane::CommandSocketDataAvailable(net::TWSocket& sender, int)
{
    if (&sender == &OutputClient) Counters.LastUpstreamLine = options_.Now();
    RunCommandLine(sender, sender.ReceivedLine());
}

void TQelCorvane::RunCommandLine(net::TWSocket& sender, std::string_view received)
{
    sender.Tag = 0;
    const std::string line = net::TrimBlanks(codepage_.ToUtf8(received));
    if (line.empty() || line[0] != '$') return;
    const Command* command = FindCommand(line);
    if (command == nullptr) {
        Reply(sender, protocol::UnknownCommandLine(ShowControlBytes(line)));
        return;
    }
    const std::string fault = ArgumentFault(*command, line);
    if (!fault.empty()) {
        Reply(sender, protocol::ErrorLine(ShowControlBytes(line), fault));
        return;
    }
    // A command that fails part way keeps what it did so far, and the sender
    // hears why instead of losing its connection.
    try {
        if (command->Handler != nullptr) (this->*command->Handler)(sender, line);
        if (!command->Reply.empty()) Reply(sender, command->Reply);
    } catch (const std::exception& e) {
        Reply(sender, protocol::ErrorLine(ShowControlBytes(line), ShowControlBytes(e.what())));
    }
}

void TQelCorvane::Reply(net::TWSocket& sender, const std::string& text)
{
    sender.SendLine(codepage_.FromUtf8(text));
}

// Values that an open socket cannot take are kept and named: a partial load
// is no success.
void TQelCorvane::CmdReload(net::TWSocket&, const std::string&)
{
    const std::vector<std::string> kept = ServiceCreate();
    if (kept.empty()) return;
    std::string text;
    for (const std::string& item : kept) text += (text.empty() ? "" : "; ") + item;
    throw std::runtime_error("the rest is loaded; " + text);
}

void TQelCorvane::CmdTime(net::TWSocket&, const std::string&) { OutputClient.Tag = 0; }

void TQelCorvane::CmdCode(net::TWSocket& sender, const std::string&) { Reply(sender, protocol::SourceLine(accesscode)); }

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
    Reply(sender, protocol::SetToLine(InputServer.Name, InputServer.Addr(), InputServer.Port()));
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
    Reply(sender, protocol::SourceLine(accesscode));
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
    Reply(sender, protocol::SetToLine(InputClient.Name, InputClient.Addr(), InputClient.Port()));
}

void TQelCorvane::CmdRedirect(net::TWSocket& sender, const std::string& line)
{
    std::string args = DropWords(line, 1);
    RedirectIP = NextArgument(args);
    RedirectPort = NextArgument(args);
    if (RedirectIP == "0.0.0.0") RedirectIP = OutputClient.Addr();
    // The rest of the line is the upstream server's to choose: within its rate.
    LogRated(RoadOf(sender), "commands", TLogKind::Stamped, args);
    if (OutputClient.State() != net::wsClosed) RunBackgroundStep(kCloseForRedirect, [this] { OutputClient.CloseDelayed(); });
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
    Reply(sender, protocol::SetToLine(OutputClient.Name, ManagerIP, ManagerPort));
}

void TQelCorvane::CmdDisableInputLog(net::TWSocket&, const std::string&)
{
    loginput = false;
    CloseInputLog();
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdEnableInputLog(net::TWSocket&, const std::string&)
{
    loginput = RunBackgroundStep(kOpenInputLog, [this] { OpenInputLog(); });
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
    // Switched on first, so that a failure to open it clears in it too.
    logactivity = true;
    logactivity = RunBackgroundStep(kOpenActivityLog, [this] { OpenActivityLog(); });
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::CmdSetOutputServer(net::TWSocket& sender, const std::string& line)
{
    ReconfigureServer(OutputServer, DropWords(line, 2));
    if (OutputServer.Port() != "-1") OutputServer.Listen();
    Reply(sender, protocol::SetToLine(OutputServer.Name, OutputServer.Addr(), OutputServer.Port()));
}

void TQelCorvane::CmdReconnectInput(net::TWSocket& sender, const std::string&)
{
    InputClient.Close();
    Reply(sender, protocol::kInputClientReconnecting + InputClient.Addr() + ":" + InputClient.Port() +
                      protocol::kReportEnd);
}

void TQelCorvane::CmdReconnectOutput(net::TWSocket& sender, const std::string&)
{
    const std::string target = OutputClient.Addr() + ":" + OutputClient.Port();
    OutputClient.CloseDelayed();
    Reply(sender, protocol::ItemLine(OutputClient.Name, protocol::kReconnecting) + target + protocol::kReportEnd);
}

void TQelCorvane::CmdDisableInputServer(net::TWSocket&, const std::string&)
{
    InputServer.Close();
    InputServer.DisconnectAll();
}

void TQelCorvane::CmdDisableInput(net::TWSocket&, const std::string&)
{
    InputClient.Tag = -1;
    InputClient.Close();
}

void TQelCorvane::CmdDisableOutputServer(net::TWSocket&, const std::string&)
{
    OutputServer.Close();
    OutputServer.DisconnectAll();
}

void TQelCorvane::CmdDisableOutput(net::TWSocket&, const std::string&)
{
    OutputClient.Tag = -1;
    OutputClient.CloseDelayed();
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
    Reply(sender, RefreshRequest ? protocol::kRefreshEnabled : protocol::kRefreshDisabled);
}

}  // namespace qel
