// The settings: the service's registry key, with the INI file beside the
// executable as the fallback for addresses and ports. The registry wins.
// Every setting is one row of one table, which the load, the save and the
// "$SETTINGS" report all read.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/ini/IniFile.h"
#include "platform/registry/AtomicFile.h"
#include "platform/registry/Registry.h"
#include "service/Corvane.h"

namespace qel {

namespace {

using T = TQelCorvane;
namespace p = protocol;

// A listening server's line of "$SETTINGS": configured even while closed.
std::string ServerSetTo(const net::TWSocketServer& server)
{
    return p::ServerSetToLine(server.Name, server.Addr(), server.Port(), server.ClientCount());
}

// The loop never waits for a settings lock that another process holds: a
// save then fails at once and says so.
constexpr std::chrono::milliseconds kNoLockWait{0};

std::string Switch(bool on) { return on ? "1" : "0"; }

// A whole decimal number that fits a DWORD value.
bool IsPlainNumber(const std::string& text)
{
    const std::size_t digits = text.size() - (text.starts_with('-') ? 1 : 0);
    if (digits == 0 || digits > 10 || text.find_first_not_of("0123456789", text.size() - digits) != std::string::npos)
        return false;
    const long long value = std::stoll(text);
    return value >= INT32_MIN && value <= UINT32_MAX;
}

}  // namespace

const std::vector<TQelCorvane::Setting>& TQelCorvane::SettingsTable()
{
    using S = Stored;
    // In the order of the save. Switches and numbers travel as decimal text.
    static const std::vector<Setting> table = {
        {"Input IP Address", S::Endpoint, "InputClient", "Address", p::kLocalHostCapitalised, Saved::Always,
         [](const T& m) { return m.InputClient.Addr(); }, [](T& m, const std::string& v) { m.InputClient.SetAddr(v); }},
        {"Input Port", S::Endpoint, "InputClient", "Port", p::kDefaultFeedPort, Saved::Always,
         [](const T& m) { return m.InputClient.Port(); }, [](T& m, const std::string& v) { m.InputClient.SetPort(v); },
         [](const T& m) { return p::SetToLine(m.InputClient.Name, m.InputClient.Addr(), m.InputClient.Port()); }, {3}},
        {"Input Server IP", S::Endpoint, "InputServer", "Address", "0.0.0.0", Saved::Always,
         [](const T& m) { return m.InputServer.Addr(); }, [](T& m, const std::string& v) { m.InputServer.SetAddr(v); }},
        {"Input Server Port", S::Endpoint, "InputServer", "Port", "-1", Saved::Always,
         [](const T& m) { return m.InputServer.Port(); }, [](T& m, const std::string& v) { m.InputServer.SetPort(v); },
         [](const T& m) { return ServerSetTo(m.InputServer); }, {4}},
        {"Input RefreshRequest", S::Switch, nullptr, nullptr, "1", Saved::Always,
         [](const T& m) { return Switch(m.RefreshRequest); },
         [](T& m, const std::string& v) { m.RefreshRequest = std::stoll(v) != 0; },
         [](const T& m) { return std::string(m.RefreshRequest ? p::kRefreshEnabled : p::kRefreshDisabled); }, {9}},
        // For outside readers only: whether a server listens depends on its port.
        {"Input Server Enabled", S::Switch, nullptr, nullptr, nullptr, Saved::Always,
         [](const T& m) { return Switch(m.InputServer.State() != net::wsClosed); }, nullptr},
        // The configured upstream pair; a redirect target never gets here.
        {"Output IP Address", S::Endpoint, nullptr, nullptr, DefaultUpstreamHost, Saved::FullOnly,
         [](const T& m) { return m.ManagerIP; },
         [](T& m, const std::string& v) {
             m.ManagerIP = m.RedirectIP = v;
             if (m.OutputClient.State() == net::wsClosed) m.OutputClient.SetAddr(v);
         }},
        {"Output Port", S::Endpoint, nullptr, nullptr, p::kDefaultUpstreamPort, Saved::FullOnly, [](const T& m) { return m.ManagerPort; },
         [](T& m, const std::string& v) {
             m.ManagerPort = m.RedirectPort = v;
             if (m.OutputClient.State() == net::wsClosed) m.OutputClient.SetPort(v);
         },
         [](const T& m) { return p::SetToLine(m.OutputClient.Name, m.ManagerIP, m.ManagerPort); }, {5}},
        // Set only by editing the registry.
        {"Refresh Interval", S::Number, nullptr, nullptr, "60", Saved::Never,
         [](const T& m) { return std::to_string(m.refreshinterval); },
         [](T& m, const std::string& v) { m.refreshinterval = static_cast<int>(std::stoll(v)); }},
        {"Command Group", S::Text, nullptr, nullptr, DefaultCommandGroup, Saved::Never,
         [](const T& m) { return m.commandgroup; }, [](T& m, const std::string& v) { m.commandgroup = v; }},
        {"Output Server IP", S::Endpoint, "OutputServer", "Address", "0.0.0.0", Saved::Always,
         [](const T& m) { return m.OutputServer.Addr(); }, [](T& m, const std::string& v) { m.OutputServer.SetAddr(v); }},
        {"Output Server Port", S::Endpoint, "OutputServer", "Port", "-1", Saved::Always,
         [](const T& m) { return m.OutputServer.Port(); }, [](T& m, const std::string& v) { m.OutputServer.SetPort(v); },
         [](const T& m) { return ServerSetTo(m.OutputServer); }, {6}},
        {"Output Server Enabled", S::Switch, nullptr, nullptr, nullptr, Saved::Always,
         [](const T& m) { return Switch(m.OutputServer.State() != net::wsClosed); }, nullptr},
        // Loaded as "TimeOut": value names compare without regard to case.
        {"Timeout", S::Number, nullptr, nullptr, "10", Saved::Always, [](const T& m) { return std::to_string(m.timeout); },
         [](T& m, const std::string& v) {
             const long long value = std::stoll(v);
             m.timeout = value < 1 || value > INT32_MAX ? 10 : static_cast<int>(value);
         }},
        // The status server; read, never written: no command changes it.
        {"Status Server IP", S::Endpoint, "StatusServer", "Address", "127.0.0.1", Saved::Never,
         [](const T& m) { return m.StatusServer.Addr(); }, [](T& m, const std::string& v) { m.StatusServer.SetAddr(v); }},
        {"Status Server Port", S::Endpoint, "StatusServer", "Port", "-1", Saved::Never,
         [](const T& m) { return m.StatusServer.Port(); }, [](T& m, const std::string& v) { m.StatusServer.SetPort(v); }},
        {"Command Address", S::Endpoint, "ControlServer", "Address", p::kLocalHost, Saved::Always,
         [](const T& m) { return m.CommandSocket.Addr(); },
         [](T& m, const std::string& v) { m.CommandSocket.SetAddr(v); }},
        {"Command Port", S::Endpoint, "ControlServer", "Port", p::kDefaultCommandPort, Saved::Always,
         [](const T& m) { return m.CommandSocket.Port(); },
         [](T& m, const std::string& v) { m.CommandSocket.SetPort(v); },
         [](const T& m) { return p::SetToLine(m.CommandSocket.Name, m.CommandSocket.Addr(), m.CommandSocket.Port()); },
         {1, 2}},
        {"AccessCode", S::Text, nullptr, nullptr, protocol::kNoAccessCode, Saved::Always, [](const T& m) { return m.accesscode; },
         [](T& m, const std::string& v) { m.accesscode = v; }, [](const T& m) { return p::SourceLine(m.accesscode); }, {0}},
        {"Log Input", S::Switch, nullptr, nullptr, "0", Saved::Always, [](const T& m) { return Switch(m.loginput); },
         [](T& m, const std::string& v) { m.loginput = std::stoll(v) != 0; },
         [](const T& m) { return std::string(m.loginput ? p::kInputLogTrue : p::kInputLogFalse); }, {8}},
        {"Log Activity", S::Switch, nullptr, nullptr, "0", Saved::Always,
         [](const T& m) { return Switch(m.logactivity); },
         [](T& m, const std::string& v) { m.logactivity = std::stoll(v) != 0; },
         [](const T& m) { return std::string(m.logactivity ? p::kActivityLogTrue : p::kActivityLogFalse); }, {7}},
        // Set only by editing the registry: what one day's input log may hold, in MB.
        {"Input Log Limit", S::Number, nullptr, nullptr, "512", Saved::Never,
         [](const T& m) { return std::to_string(m.inputloglimit); },
         [](T& m, const std::string& v) {
             const long long value = std::stoll(v);
             m.inputloglimit = value < 1 || value > INT32_MAX ? DefaultInputLogLimitMB : static_cast<int>(value);
         }},
    };
    return table;
}

// A value of the other type is taken when it reads plainly as this one
// (decimal digits for a number); anything else is no value at all.
std::optional<std::string> TQelCorvane::ReadSetting(const reg::TRegistry& registry, const Setting& setting,
                                                    std::string& trouble)
{
    if (!registry.ValueExists(setting.Name)) return std::nullopt;
    const bool number = setting.Type == Stored::Number || setting.Type == Stored::Switch;
    try {
        return number ? std::to_string(registry.ReadInteger(setting.Name)) : registry.ReadString(setting.Name);
    } catch (const reg::ERegistryException& e) {
        trouble = e.what();
    }
    try {
        std::string text = number ? net::TrimBlanks(registry.ReadString(setting.Name))
                                  : std::to_string(static_cast<std::uint32_t>(registry.ReadInteger(setting.Name)));
        if (!number || IsPlainNumber(text)) {
            trouble.clear();
            return text;
        }
    } catch (const reg::ERegistryException&) {
    }
    return std::nullopt;
}

std::vector<std::string> TQelCorvane::ServiceCreate()
{
    std::vector<std::string> kept;
    timeout = 3;
    heldBack_.clear();
    reg::TRegistry registry(options_.RegistryPath, kNoLockWait);
    if (registry.OpenKey(svc::ServiceKey(Name()), false)) {
        const ini::TIniFile ini(IniFileName(), kNoLockWait);
        // An INI file that cannot be read is named once; its values are then
        // the defaults.
        std::string iniTrouble;
        auto fromIni = [&](const Setting& setting) {
            try {
                return ini.ReadString(setting.IniSection, setting.IniKey, setting.Default);
            } catch (const std::exception& e) {
                if (iniTrouble.empty()) {
                    iniTrouble = e.what();
                    NoteSettingTrouble("The INI file was not used (" + iniTrouble + ").");
                }
                return std::string(setting.Default);
            }
        };
        // One value that cannot be used never stops the load: it is named,
        // the others are loaded, and no save writes over what is stored.
        for (const Setting& setting : SettingsTable()) {
            if (setting.Set == nullptr) continue;
            std::string trouble;
            std::string value = ReadSetting(registry, setting, trouble).value_or("");
            if (setting.Type == Stored::Endpoint) value = net::TrimBlanks(value);
            if (value.empty()) value = setting.IniSection != nullptr ? fromIni(setting) : setting.Default;
            try {
                setting.Set(*this, value);
            } catch (const std::exception& e) {
                trouble = e.what();
            }
            if (trouble.empty()) continue;
            heldBack_[setting.Name] = setting.Get(*this);
            NoteSettingTrouble("Registry value \"" + std::string(setting.Name) + "\" not used (" + trouble +
                               "); it is kept as it is stored.");
            kept.push_back("\"" + std::string(setting.Name) + "\" kept at \"" + heldBack_[setting.Name] + "\" (" +
                           trouble + ")");
        }
        registry.CloseKey();
    }
    SaveSettings(SaveKind::Partial);
    return kept;
}

void TQelCorvane::NoteSettingTrouble(const std::string& text)
{
    Log(TLogKind::Bare, text, TLogTo::System);
    if (ActivityLog == nullptr) {
        settingNotes_.push_back(text);
        return;
    }
    WriteActivityEvent(text);
}

void TQelCorvane::WriteSettingNotes()
{
    std::vector<std::string> notes;
    notes.swap(settingNotes_);
    for (const std::string& text : notes) {
        WriteActivityEvent(text);
    }
}

void TQelCorvane::SaveSettings(SaveKind kind)
{
    const std::vector<SavedValue> values = SaveValues(kind);
    if (SaveChangesNothing(values)) return;
    lastSave_.reset();
    // The INI copy of the access code is written even when the key is missing.
    // A failure of either file must not keep the other from being saved; the
    // sender, the activity log and the system log hear of it at once.
    std::string failures;
    try {
        ini::TIniFile(IniFileName(), kNoLockWait).WriteString(DefaultUpstreamHost, "AccessCode", accesscode);
    } catch (const std::exception& e) {
        failures = std::string("Saving the access code to the INI file failed: ") + e.what();
    }
    try {
        SaveRegistry(values);
    } catch (const std::exception& e) {
        failures += (failures.empty() ? "" : "; ") + std::string("Saving the settings failed: ") + e.what();
    }
    if (failures.empty()) {
        RememberSave(values);
        return;
    }
    // A storm of saves against a locked file is said a few times a second.
    LogRated(this, "settings", "errors", TLogKind::Stamped, failures, TLogTo::Both);
    throw std::runtime_error(failures);
}

std::vector<TQelCorvane::SavedValue> TQelCorvane::SaveValues(SaveKind kind) const
{
    std::vector<SavedValue> values;
    for (const Setting& setting : SettingsTable()) {
        if (setting.Save == Saved::Never || (setting.Save == Saved::FullOnly && kind != SaveKind::Full)) continue;
        std::string value = setting.Get(*this);
        // A stored value the load could not use stays until a command sets one.
        const auto held = heldBack_.find(setting.Name);
        if (held != heldBack_.end() && held->second == value) continue;
        values.push_back({&setting, std::move(value)});
    }
    return values;
}

void TQelCorvane::SaveRegistry(const std::vector<SavedValue>& values)
{
    reg::TRegistry registry(options_.RegistryPath, kNoLockWait);
    if (!registry.OpenKey(svc::ServiceKey(Name()), false)) return;
    registry.BeginUpdate();
    for (const auto& [setting, value] : values) {
        heldBack_.erase(setting->Name);
        if (setting->Type == Stored::Number || setting->Type == Stored::Switch)
            registry.WriteInteger(setting->Name, static_cast<std::int32_t>(std::stoll(value)));
        else
            registry.WriteString(setting->Name, value);
    }
    registry.EndUpdate();
    registry.CloseKey();
}

namespace {

// A settings file as it is now: its bytes and its permissions (a save also
// sets those). Empty for a file that is missing or cannot be read.
std::string FileImage(const std::string& path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return {};
    try {
        const std::optional<std::string> bytes = reg::ReadFileIfExists(path);
        return bytes ? std::to_string(static_cast<unsigned>(status.permissions())) + ":" + *bytes : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// A save writes only the values it names into the files as they are, so one
// that names values the last save wrote, into files unchanged since, would
// leave them as they are: a storm of saves costs one.
bool TQelCorvane::SaveChangesNothing(const std::vector<SavedValue>& values) const
{
    if (!lastSave_ || lastSave_->AccessCode != accesscode) return false;
    for (const auto& [setting, value] : values) {
        const auto saved = lastSave_->Values.find(setting->Name);
        if (saved == lastSave_->Values.end() || saved->second != value) return false;
    }
    return FileImage(options_.RegistryPath) == lastSave_->Registry && FileImage(IniFileName()) == lastSave_->Ini;
}

void TQelCorvane::RememberSave(const std::vector<SavedValue>& values)
{
    LastSave save;
    save.AccessCode = accesscode;
    for (const auto& [setting, value] : values) save.Values[setting->Name] = value;
    save.Registry = FileImage(options_.RegistryPath);
    save.Ini = FileImage(IniFileName());
    if (save.Registry.empty() || save.Ini.empty()) return;
    lastSave_ = std::move(save);
}

}  // namespace qel
