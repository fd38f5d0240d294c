// Qel_Corvane: the relay service program.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/VersionRecord.h"
#include "platform/service_host/ServiceInstall.h"
#include "platform/system/System.h"
#include "service/Corvane.h"

namespace {

// The two switches that print and exit without starting the service.
enum class TInfo { Help, Version };

// "--help" and "--version", also written as the other switches are ("-HELP",
// "/version", any case), and "-h", "/?". Asked for anywhere on the line, they
// win over every other switch.
std::optional<TInfo> InfoSwitch(int argc, char** argv)
{
    // Arguments are checked in order and the first info switch returns, so -version --help prints
    // the version; an argument not starting with - or / is skipped.
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // One leading pair of dashes, or a single dash or slash, is removed: --HELP, -Help and
        // /help all leave HELP, lowered to help. So --h and /? count too.
        if (name.starts_with("--"))
            name.erase(0, 2);
        else if (name.starts_with("-") || name.starts_with("/"))
            name.erase(0, 1);
        else
            continue;
        // ASCII-only lowering, independent of the locale.
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name == "help" || name == "h" || name == "?") return TInfo::Help;
        if (name == "version") return TInfo::Version;
    }
    return std::nullopt;
}

// What --help says differently on each platform: a row per place.
struct THelpRows {
    const char* Usage;         // the usage lines beside the common ones
    const char* Clients;       // who talks to the command port
    const char* Started;       // what the program is without a switch
    const char* Switches;      // the switch rows beside -SILENT, --help, --version
    const char* Registry;      // QEL_REGISTRY
    const char* Environment;   // environment rows of this platform only
    const char* CodePage;      // QEL_CODEPAGE
};

#ifdef _WIN32
// Each field fills one %s of PrintHelp's text, in field order; Windows has no environment rows of
// its own, hence its empty string.
constexpr THelpRows kHelpRows = {
    "usage: Qel_Corvane [-INSTALL | -UNINSTALL] [-SILENT]\n"
    "       Qel_Corvane -CONSOLE\n",
    "the console Qel_Command",
    "Without a switch it is\n"
    "the Windows service that the service control manager starts\n"
    "(\"net start QelCorvane\").\n",
    "  -INSTALL     register the service QelCorvane (automatic start)\n"
    "  -UNINSTALL   remove it\n"
    "  -SILENT      with -INSTALL or -UNINSTALL: no message box\n"
    "  -CONSOLE     run the service in this console window until Ctrl+C\n",
    "  QEL_REGISTRY      a settings file in .reg text format instead of the registry\n",
    "",
    "  QEL_CODEPAGE      code page of the feed, the commands and the logs (default:\n"
    "                    the system's ANSI code page)\n",
};
#else
constexpr THelpRows kHelpRows = {
    "usage: Qel_Corvane [-INSTALL | -UNINSTALL] [-SILENT]\n",
    "qel-corvane-cmd, the console Qel_Command",
    "Without a switch it runs in the foreground (what systemd starts) until SIGTERM\n"
    "or SIGINT; it writes one line to standard error when it has started (where it\n"
    "listens and connects, where its files are) and one when it has stopped.\n"
    "SIGHUP makes it reopen the activity log (after logrotate has renamed it).\n",
    "  -INSTALL     register the service: write the systemd unit and create the\n"
    "               service's registry key\n"
    "  -UNINSTALL   remove the unit and the key\n"
    "  -SILENT      with -INSTALL or -UNINSTALL: no success message\n",
    "  QEL_REGISTRY      the settings file, the service's registry key in .reg\n"
    "                    text format (default /var/lib/qel-corvane/HKLM.reg)\n",
    "  QEL_SYSTEMD_DIR   where -INSTALL writes the unit (default /etc/systemd/system)\n",
    "  QEL_CODEPAGE      code page of the feed, the commands and the logs: 1252\n"
    "                    (default) or 65001\n",
};
#endif

// The switches, the environment and where the files are with this environment.
void PrintHelp()
{
    // Options come from the current environment, so the file list shows where this environment
    // would put the files.
    const qel::TCorvaneOptions options = qel::TCorvaneOptions::FromEnvironment();
    const std::filesystem::path home = options.HomeDir;
    // An empty log directory puts the logs beside the INI file in the home directory.
    const std::filesystem::path logs = options.LogDir.empty() ? options.HomeDir : options.LogDir;
    // Without a settings file, the settings live in the service's key under HKEY_LOCAL_MACHINE.
    std::vector<std::pair<const char*, std::string>> files = {
        {"settings", options.RegistryPath.empty() ? "HKEY_LOCAL_MACHINE" + qel::svc::ServiceKey(qel::ServiceName)
                                                  : options.RegistryPath},
        {"INI file", (home / "Qel_Corvane.ini").string()},
        {"activity log", (logs / "Qel_Corvane.log").string()},
        {"input logs", (logs / "Qel_Corvane_yyyy-mm-dd.log").string()},
    };
#ifndef _WIN32
    // Only outside Windows is there a unit file to list.
    files.emplace_back("systemd unit", qel::svc::UnitFilePath(qel::ServiceName));
#endif
    // Seven %s, filled from kHelpRows in field order; the Usage row opens the text, ahead of the
    // common usage line.
    std::printf(R"(%s       Qel_Corvane --help | --version

The Qel Corvane relay service: passes every line of a venue's scoreboard feed
on to the upstream live-timing server and to local consumers, and takes text
commands on its command port (%s).
%s
Switches (begin with "-" or "/", any case):
%s  --help       show this text
  --version    show the version

Environment:
  QEL_CORVANE_HOME  directory of the INI file, and of the logs unless
                    QEL_CORVANE_LOGS names another (default: the executable's
                    directory)
  QEL_CORVANE_LOGS  directory of the activity log and the input logs
%s%s%s
Status server (off unless its port is set): the registry values "Status Server
IP" (default 127.0.0.1) and "Status Server Port" (default -1, off), else
Address and Port in the INI file's section [StatusServer]. It answers HTTP GET
and HEAD only, and changes nothing: /metrics (Prometheus text format), /health
(200 when the feed and the upstream are connected, else 503 and why) and /
(a page for a phone).

Files, with this environment:
)",
                kHelpRows.Usage, kHelpRows.Clients, kHelpRows.Started, kHelpRows.Switches, kHelpRows.Registry,
                kHelpRows.Environment, kHelpRows.CodePage);
    // Names are padded to 14 columns so the paths line up.
    for (const auto& [what, where] : files) std::printf("  %-14s %s\n", what, where.c_str());
}

// Returns the process exit code: 1, with a message on standard error, when the executable has no
// version record, and 0 otherwise.
int PrintVersion()
{
    const auto record = qel::ReadVersionRecord(qel::sys::ExecutablePath());
    if (!record) {
        std::fprintf(stderr, "Qel_Corvane: this program carries no version record\n");
        return 1;
    }
    // The four version fields joined by dots, then the description and product name from the same
    // record.
    std::printf("Qel_Corvane %u.%u.%u.%u (%s, %s)\n", record->Major, record->Minor, record->Release, record->Build,
                record->FileDescription.c_str(), record->ProductName.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Info switches come before anything else, so --help and --version work even with a bad
    // QEL_CODEPAGE and never start the service.
    if (const auto info = InfoSwitch(argc, argv)) {
        if (*info == TInfo::Version) return PrintVersion();
        PrintHelp();
        return 0;
    }
    // An unknown QEL_CODEPAGE is a start-up error, never a silent fallback.
    try {
        // Only a check: the page is discarded, and an invalid value throws std::invalid_argument,
        // which is reported through the service's event log with exit code 2.
        qel::CodePage::FromEnvironment();
    } catch (const std::invalid_argument& e) {
        qel::svc::LogEvent(std::string("Qel_Corvane cannot start: ") + e.what());
        return 2;
    }
    // The loop is declared before the call and lives until main returns, so the factory's
    // reference to it stays valid while the service runs.
    qel::net::EventLoop loop;
    // The factory reads the options from the environment again when it is called to build the
    // relay.
    return qel::svc::RunServiceApplication(argc, argv, loop, [&loop] {
        return std::make_unique<qel::TQelCorvane>(loop, qel::TCorvaneOptions::FromEnvironment());
    });
}
