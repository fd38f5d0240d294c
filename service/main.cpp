// Qel_Corvane: the relay service program.

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/VersionRecord.h"
#include "platform/service_host/ServiceInstall.h"
#include "platform/system/System.h"
#include "service/Corvane.h"

namespace {

enum class TInfo { Help, Version };

// "--help" and "--version", also written as the other switches are ("-HELP",
// "/version", any case), and "-h", "/?". Asked for anywhere on the line, they
// win over every other switch.
std::optional<TInfo> InfoSwitch(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name.starts_with("--"))
            name.erase(0, 2);
        else if (name.starts_with("-") || name.starts_with("/"))
            name.erase(0, 1);
        else
            continue;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name == "help" || name == "h" || name == "?") return TInfo::Help;
        if (name == "version") return TInfo::Version;
    }
    return std::nullopt;
}

#ifdef _WIN32
// The switches, the environment and where the files are with this environment.
void PrintHelp()
{
    const qel::TCorvaneOptions options = qel::TCorvaneOptions::FromEnvironment();
    const std::string& logs = options.LogDir.empty() ? options.HomeDir : options.LogDir;
    const std::string settings = options.RegistryPath.empty()
                                     ? "HKEY_LOCAL_MACHINE" + qel::svc::ServiceKey(qel::ServiceName)
                                     : options.RegistryPath;
    std::printf(R"(usage: Qel_Corvane [-INSTALL | -UNINSTALL] [-SILENT]
       Qel_Corvane -CONSOLE
       Qel_Corvane --help | --version

The Qel Corvane relay service: passes every line of a venue's scoreboard feed
on to the upstream live-timing server and to local consumers, and takes text
commands on its command port (the console Qel_Command). Without a switch it is
the Windows service that the service control manager starts
("net start QelCorvane").

Switches (begin with "-" or "/", any case):
  -INSTALL     register the service QelCorvane (automatic start)
  -UNINSTALL   remove it
  -SILENT      with -INSTALL or -UNINSTALL: no message box
  -CONSOLE     run the service in this console window until Ctrl+C
  --help       show this text
  --version    show the version

Environment:
  QEL_CORVANE_HOME  directory of the INI file, and of the logs unless
                    QEL_CORVANE_LOGS names another (default: the executable's
                    directory)
  QEL_CORVANE_LOGS  directory of the activity log and the input logs
  QEL_REGISTRY      a settings file in .reg text format instead of the registry
  QEL_CODEPAGE      code page of the feed, the commands and the logs (default:
                    the system's ANSI code page)

Files, with this environment:
  settings       %s
  INI file       %s\Qel_Corvane.ini
  activity log   %s\Qel_Corvane.log
  input logs     %s\Qel_Corvane_yyyy-mm-dd.log
)",
                settings.c_str(), options.HomeDir.c_str(), logs.c_str(), logs.c_str());
}
#else
// The switches, the environment and where the files are with this environment.
void PrintHelp()
{
    const qel::TCorvaneOptions options = qel::TCorvaneOptions::FromEnvironment();
    const std::string& logs = options.LogDir.empty() ? options.HomeDir : options.LogDir;
    std::printf(R"(usage: Qel_Corvane [-INSTALL | -UNINSTALL] [-SILENT]
       Qel_Corvane --help | --version

The Qel Corvane relay service: passes every line of a venue's scoreboard feed
on to the upstream live-timing server and to local consumers, and takes text
commands on its command port (qel-corvane-cmd, the console Qel_Command).
Without a switch it runs in the foreground (what systemd starts) until SIGTERM
or SIGINT; it writes one line to standard error when it has started (where it
listens and connects, where its files are) and one when it has stopped.
SIGHUP makes it reopen the activity log (after logrotate has renamed it).

Switches (begin with "-" or "/", any case):
  -INSTALL     register the service: write the systemd unit and create the
               service's registry key
  -UNINSTALL   remove the unit and the key
  -SILENT      with -INSTALL or -UNINSTALL: no success message
  --help       show this text
  --version    show the version

Environment:
  QEL_CORVANE_HOME  directory of the INI file, and of the logs unless
                    QEL_CORVANE_LOGS names another (default: the executable's
                    directory)
  QEL_CORVANE_LOGS  directory of the activity log and the input logs
  QEL_REGISTRY      the settings file, the service's registry key in .reg
                    text format (default /var/lib/qel-corvane/HKLM.reg)
  QEL_SYSTEMD_DIR   where -INSTALL writes the unit (default /etc/systemd/system)
  QEL_CODEPAGE      code page of the feed, the commands and the logs: 1252
                    (default) or 65001

Files, with this environment:
  settings       %s
  INI file       %s/Qel_Corvane.ini
  activity log   %s/Qel_Corvane.log
  input logs     %s/Qel_Corvane_yyyy-mm-dd.log
  systemd unit   %s
)",
                options.RegistryPath.c_str(), options.HomeDir.c_str(), logs.c_str(), logs.c_str(),
                qel::svc::UnitFilePath(qel::ServiceName).c_str());
}
#endif

int PrintVersion()
{
    const auto record = qel::ReadVersionRecord(qel::sys::ExecutablePath());
    if (!record) {
        std::fprintf(stderr, "Qel_Corvane: this program carries no version record\n");
        return 1;
    }
    std::printf("Qel_Corvane %u.%u.%u.%u (%s, %s)\n", record->Major, record->Minor, record->Release, record->Build,
                record->FileDescription.c_str(), record->ProductName.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto info = InfoSwitch(argc, argv)) {
        if (*info == TInfo::Version) return PrintVersion();
        PrintHelp();
        return 0;
    }
    // An unknown QEL_CODEPAGE is a start-up error, never a silent fallback.
    try {
        qel::CodePage::FromEnvironment();
    } catch (const std::invalid_argument& e) {
        qel::svc::LogEvent(std::string("Qel_Corvane cannot start: ") + e.what());
        return 2;
    }
    qel::net::EventLoop loop;
    return qel::svc::RunServiceApplication(argc, argv, loop, [&loop] {
        return std::make_unique<qel::TQelCorvane>(loop, qel::TCorvaneOptions::FromEnvironment());
    });
}
