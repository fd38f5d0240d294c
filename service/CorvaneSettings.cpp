// The settings: the service's registry key, with the INI file beside the
// executable as the fallback for addresses and ports. The registry wins.

#include "platform/ini/IniFile.h"
#include "platform/registry/Registry.h"
#include "service/Corvane.h"

namespace qel {

namespace {

std::string ReadStringOr(const reg::TRegistry& registry, const char* name, const std::string& absent)
{
    return registry.ValueExists(name) ? registry.ReadString(name) : absent;
}

// Each socket value that is still empty after the registry, in load order,
// with its INI section, key and default.
struct IniFallback {
    net::TWSocketBase& Socket;
    bool Port;
    const char* Section;
    const char* Default;
};

}  // namespace

void TQelCorvane::ServiceCreate()
{
    timeout = 3;
    reg::TRegistry registry(options_.RegistryPath);
    if (registry.OpenKey(svc::ServiceKey(Name()), false)) {
        accesscode = ReadStringOr(registry, "AccessCode", "Set email");
        if (accesscode.empty()) accesscode = "Set email";
        timeout = registry.ValueExists("TimeOut") ? registry.ReadInteger("TimeOut") : 10;
        if (timeout < 1) timeout = 10;
        loginput = registry.ValueExists("Log Input") && registry.ReadBool("Log Input");
        logactivity = registry.ValueExists("Log Activity") && registry.ReadBool("Log Activity");
        InputClient.SetAddr(ReadStringOr(registry, "Input IP Address", ""));
        InputClient.SetPort(ReadStringOr(registry, "Input Port", ""));
        InputServer.SetAddr(ReadStringOr(registry, "Input Server IP", ""));
        InputServer.SetPort(ReadStringOr(registry, "Input Server Port", ""));
        RefreshRequest = !registry.ValueExists("Input RefreshRequest") || registry.ReadBool("Input RefreshRequest");
        OutputClient.SetAddr(ReadStringOr(registry, "Output IP Address", ""));
        refreshinterval = registry.ValueExists("Refresh Interval") ? registry.ReadInteger("Refresh Interval") : 60;
        if (OutputClient.Addr().empty()) OutputClient.SetAddr(DefaultUpstreamHost);
        ManagerIP = OutputClient.Addr();
        OutputClient.SetPort(ReadStringOr(registry, "Output Port", ""));
        if (OutputClient.Port().empty()) OutputClient.SetPort("51000");
        ManagerPort = OutputClient.Port();
        RedirectPort = ManagerPort;
        RedirectIP = ManagerIP;
        OutputServer.SetAddr(ReadStringOr(registry, "Output Server IP", ""));
        OutputServer.SetPort(ReadStringOr(registry, "Output Server Port", ""));
        CommandSocket.SetAddr(ReadStringOr(registry, "Command Address", ""));
        CommandSocket.SetPort(ReadStringOr(registry, "Command Port", ""));

        const ini::TIniFile ini(IniFileName());
        const IniFallback fallbacks[] = {
            {InputClient, false, "InputClient", "Localhost"},  {InputClient, true, "InputClient", "50000"},
            {InputServer, false, "InputServer", "0.0.0.0"},    {InputServer, true, "InputServer", "-1"},
            {OutputServer, false, "OutputServer", "0.0.0.0"},  {OutputServer, true, "OutputServer", "-1"},
            {CommandSocket, false, "ControlServer", "localhost"}, {CommandSocket, true, "ControlServer", "45000"},
        };
        for (const IniFallback& f : fallbacks) {
            if (f.Port) {
                if (f.Socket.Port().empty()) f.Socket.SetPort(ini.ReadString(f.Section, "Port", f.Default));
            } else {
                if (f.Socket.Addr().empty()) f.Socket.SetAddr(ini.ReadString(f.Section, "Address", f.Default));
            }
        }
        registry.CloseKey();
    }
    SaveSettings(SaveKind::Partial);
}

void TQelCorvane::SaveSettings(SaveKind kind)
{
    // The INI copy of the access code is written even when the key is missing.
    // A failure here must not keep the registry from being saved.
    try {
        ini::TIniFile(IniFileName()).WriteString(DefaultUpstreamHost, "AccessCode", accesscode);
    } catch (const std::exception& e) {
        svc::LogEvent(std::string("Saving the access code to the INI file failed: ") + e.what());
    }

    reg::TRegistry registry(options_.RegistryPath);
    if (!registry.OpenKey(svc::ServiceKey(Name()), false)) return;
    registry.BeginUpdate();
    registry.WriteString("Input IP Address", InputClient.Addr());
    registry.WriteString("Input Port", InputClient.Port());
    registry.WriteString("Input Server IP", InputServer.Addr());
    registry.WriteString("Input Server Port", InputServer.Port());
    registry.WriteBool("Input RefreshRequest", RefreshRequest);
    registry.WriteBool("Input Server Enabled", InputServer.State() != net::wsClosed);
    if (kind == SaveKind::Full) {
        registry.WriteString("Output IP Address", ManagerIP);
        registry.WriteString("Output Port", ManagerPort);
    }
    registry.WriteString("Output Server IP", OutputServer.Addr());
    registry.WriteString("Output Server Port", OutputServer.Port());
    registry.WriteBool("Output Server Enabled", OutputServer.State() != net::wsClosed);
    registry.WriteInteger("Timeout", timeout);
    registry.WriteString("Command Address", CommandSocket.Addr());
    registry.WriteString("Command Port", CommandSocket.Port());
    registry.WriteString("AccessCode", accesscode);
    registry.WriteBool("Log Input", loginput);
    registry.WriteBool("Log Activity", logactivity);
    registry.EndUpdate();
    registry.CloseKey();
}

}  // namespace qel
