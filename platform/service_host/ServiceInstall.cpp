#include "platform/service_host/ServiceInstall.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/registry/AtomicFile.h"
#include "platform/registry/Registry.h"
#include "platform/system/System.h"

namespace qel::svc {

namespace {

namespace fs = std::filesystem;

// Values a service control manager keeps for an own-process service that
// starts automatically with normal error severity.
constexpr std::int32_t kStartAutomatic = 2;
constexpr std::int32_t kTypeOwnProcess = 0x10;
constexpr std::int32_t kErrorControlNormal = 1;

std::string ExecutablePath()
{
    const std::string exe = sys::ExecutablePath();
    if (exe.empty()) throw std::runtime_error("cannot find the path of the running program");
    return exe;
}

// The program's path as the word of ExecStart: '%' starts a systemd specifier
// and '$' a variable; blanks, quotes and backslashes need quoting.
std::string ExecWord(std::string_view text)
{
    std::string out;
    bool quote = text.empty();
    for (char c : text) {
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        if (c == '\\' || c == '"') out += '\\';
        if (c == ' ' || c == '\t' || c == '\\' || c == '"' || c == '\'' || c == ';') quote = true;
        out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

// The module's unit template with the program's path in ExecStart.
std::string UnitText(const TService& module, const std::string& exe)
{
    constexpr std::string_view placeholder = "@EXECUTABLE@";
    std::string text = module.UnitTemplate();
    std::size_t at = text.find(placeholder);
    if (at == std::string::npos) throw std::logic_error("the unit template has no " + std::string(placeholder));
    const std::string word = ExecWord(exe);
    for (; at != std::string::npos; at = text.find(placeholder, at + word.size())) text.replace(at, placeholder.size(), word);
    return text;
}

// The value of the first "key=" line of a unit, or "".
std::string UnitSetting(const std::string& text, std::string_view key)
{
    const std::string prefix = "\n" + std::string(key) + "=";
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + prefix.size();
    return text.substr(begin, text.find('\n', begin) - begin);
}

// The system user the unit runs as, made with systemd-sysusers when the
// machine lacks it (a package brings its own sysusers file).
void CreateServiceUser(const TService& module, const std::string& unitText)
{
    const std::string user = UnitSetting(unitText, "User");
    if (user.empty() || ::getpwnam(user.c_str()) != nullptr) return;
    const std::string state = UnitSetting(unitText, "StateDirectory");
    const std::string line = "u " + user + " - \"" + module.DisplayName() + " service\" " + (state.empty() ? "/" : "/var/lib/" + state);
    const char* argv[] = {"systemd-sysusers", "--inline", line.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        throw std::runtime_error("cannot run systemd-sysusers to create the user " + user);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::getpwnam(user.c_str()) == nullptr)
        throw std::runtime_error("systemd-sysusers could not create the user " + user);
}

// The service runs the program as root or as its own user: someone else who
// owns the file or a directory above it, or may write to one of them, could
// replace it. A sticky directory (/tmp) lets no one replace an entry they do
// not own, and the entry's owner is checked one step before.
void RefuseReplaceableProgram(const fs::path& exe)
{
    const uid_t self = ::geteuid();
    for (fs::path path = exe;; path = path.parent_path()) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            throw std::runtime_error("cannot check " + path.string() + ": " + std::strerror(errno));
        std::string why;
        if (st.st_uid != 0 && st.st_uid != self)
            why = "is owned by " + sys::UserName(st.st_uid);
        else if (const std::string writable = sys::WritableByOthers(st); !writable.empty())
            why = "is " + writable;
        if (!why.empty()) {
            const bool itself = path == exe;
            throw std::runtime_error(
                "refusing to register " + exe.string() + ": " + (itself ? std::string("it") : path.string()) + " " + why +
                ", so a user other than root could replace the program; " +
                (itself ? "let only root own and write it (chown root: and chmod go-w)"
                        : "copy it to a directory that only root can write, such as /usr/local/sbin") +
                ", then run -INSTALL again");
        }
        if (path == path.root_path()) break;
    }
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
    RefuseReplaceableProgram(exe);
    const std::string unitPath = UnitFilePath(module.Name());
    // A registry file that cannot be read fails the install before anything is written.
    reg::TRegistry registry;
    registry.KeyExists(ServiceKey(module.Name()));
    const std::string unitText = UnitText(module, exe);
    // A unit written elsewhere (QEL_SYSTEMD_DIR) is not for this machine's
    // systemd, so its users are left alone.
    const char* systemdDir = std::getenv("QEL_SYSTEMD_DIR");
    if (systemdDir == nullptr || *systemdDir == '\0') CreateServiceUser(module, unitText);
    try {
        fs::create_directories(fs::path(unitPath).parent_path());
        reg::ReplaceFileAtomically(unitPath, unitText, 0644);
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
