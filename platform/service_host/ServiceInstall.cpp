#include "platform/service_host/ServiceInstall.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/registry/AtomicFile.h"
#include "platform/registry/Registry.h"

namespace qel::svc {

namespace {

namespace fs = std::filesystem;

// Values a service control manager keeps for an own-process service that
// starts automatically with normal error severity.
constexpr std::int32_t kStartAutomatic = 2;
constexpr std::int32_t kTypeOwnProcess = 0x10;
constexpr std::int32_t kErrorControlNormal = 1;

// Settings locations the service reads from its environment; systemd starts
// it with an empty one, so the unit passes on what the installer was given.
// Paths are made absolute because systemd runs the service from "/".
struct TPassedVariable {
    const char* name;
    bool isPath;
};
constexpr TPassedVariable kPassedVariables[] = {{"QEL_CORVANE_HOME", true}, {"QEL_REGISTRY", true}, {"QEL_CODEPAGE", false}};

std::string ExecutablePath()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the path of the running program: " + ec.message());
    return exe.string();
}

// A word of a unit file setting: '%' starts a systemd specifier, and in
// ExecStart '$' starts a variable; blanks, quotes and backslashes need quoting.
std::string UnitWord(std::string_view text, bool doubleDollar)
{
    std::string out;
    bool quote = text.empty();
    for (char c : text) {
        if (c == '%') out += '%';
        if (c == '$' && doubleDollar) out += '$';
        if (c == '\\' || c == '"') out += '\\';
        if (c == ' ' || c == '\t' || c == '\\' || c == '"' || c == '\'' || c == ';') quote = true;
        out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

// Description= is plain text apart from specifiers.
std::string UnitText(const TService& module, const std::string& exe)
{
    std::string description;
    for (char c : module.DisplayName()) description += c == '%' ? std::string("%%") : std::string(1, c);
    std::string text = "[Unit]\nDescription=" + description +
                       "\nAfter=network.target\n\n"
                       "[Service]\nType=simple\nExecStart=" + UnitWord(exe, true) +
                       "\nKillSignal=SIGTERM\nRestart=on-failure\n";
    for (const TPassedVariable& variable : kPassedVariables) {
        const char* value = std::getenv(variable.name);
        if (value == nullptr) continue;
        const std::string passed = variable.isPath && *value != '\0' ? fs::absolute(value).string() : std::string(value);
        text += "Environment=" + UnitWord(std::string(variable.name) + "=" + passed, false) + "\n";
    }
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

}  // namespace

std::string UnitFilePath(const std::string& serviceName)
{
    const char* dir = std::getenv("QEL_SYSTEMD_DIR");
    return (fs::path((dir != nullptr && *dir != '\0') ? dir : "/etc/systemd/system") / (serviceName + ".service")).string();
}

void InstallService(TService& module)
{
    const std::string exe = ExecutablePath();
    const std::string unitPath = UnitFilePath(module.Name());
    // A registry file that cannot be read fails the install before anything is written.
    reg::TRegistry registry;
    registry.KeyExists(ServiceKey(module.Name()));
    try {
        fs::create_directories(fs::path(unitPath).parent_path());
        reg::ReplaceFileAtomically(unitPath, UnitText(module, exe));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot write the systemd unit: ") + e.what());
    }

    registry.OpenKey(ServiceKey(module.Name()), true);
    registry.WriteString("DisplayName", module.DisplayName());
    registry.WriteString("ImagePath", exe);
    registry.WriteInteger("Start", kStartAutomatic);
    registry.WriteInteger("Type", kTypeOwnProcess);
    registry.WriteInteger("ErrorControl", kErrorControlNormal);
    registry.WriteString("ObjectName", "LocalSystem");
    registry.CloseKey();

    module.ServiceAfterInstall();
}

void UninstallService(const TService& module)
{
    const std::string unitPath = UnitFilePath(module.Name());
    std::error_code ec;
    const bool unitRemoved = fs::remove(unitPath, ec);
    if (ec) throw std::runtime_error("cannot remove the systemd unit " + unitPath + ": " + ec.message());

    reg::TRegistry registry;
    const bool keyRemoved = registry.DeleteKey(ServiceKey(module.Name()));
    if (!unitRemoved && !keyRemoved)
        throw std::runtime_error("service " + module.Name() + " is not installed: there is no " + unitPath + " and no key " +
                                 ServiceKey(module.Name()) + " in " + registry.FilePath());
}

}  // namespace qel::svc
