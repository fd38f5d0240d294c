// qel-corvane-cmd: the relay's command port from a shell, for headless servers.

#include "console/core/Text.h"
#include "tools/CommandPortClient.h"
#include "tools/TerminalText.h"
#include "tools/ToolArgs.h"

#include <asio/signal_set.hpp>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Printed for --help on standard output.
constexpr const char* kUsage = R"(usage: qel-corvane-cmd [options] COMMAND...
       qel-corvane-cmd [options] --watch

Sends each COMMAND to the command port of the Qel Corvane relay service, one
after the other, and prints the lines of each reply. Commands begin with "$";
quote them so that the shell leaves the "$" alone:
  qel-corvane-cmd '$STATUS' '$SETTINGS'
  qel-corvane-cmd '$SET INPUT 192.168.1.20 50000' '$STATUS'

A reply is complete as soon as the line after it comes, so most commands take
a moment. "$SERVERS" first scans the local networks for feed servers (up to
about a minute) and then prints one line per server found; when the scan
reports none, "no feed server reported" goes to standard error.

Options:
  --host H         host of the command port (default localhost)
  --port P         the command port (default 45000)
  --watch          after the commands, show "$STATUS" every second until
                   interrupted (Ctrl+C), as the console polls; while the service
                   is away it says so and tries again every second
  --codepage N     code page of the service's command protocol: 1252 or 65001
                   (default: QEL_CODEPAGE, as for the service, else 1252)
  --scan-wait S    how long the list of "$SERVERS" is waited for (default 90)
  --quiet MS       the pause that ends the list of "$SERVERS" (default 500)
  --help           show this text

Replies are shown in the terminal's encoding (the locale's LC_CTYPE), and
commands are taken from it.

Exit status: 0 when every command was answered without "[ERROR:" or
"[UNKNOWN Command:", 1 otherwise, 2 when the command port cannot be reached
(the reason is printed) or the command line is wrong.
)";

constexpr const char* kName = "qel-corvane-cmd";

// Filled by ParseOptions; port is kept as text because it is passed to Connect and shown in
// messages.
struct Options {
    std::string host = "localhost";
    std::string port = "45000";
    bool watch = false;
    bool help = false;
    // Empty unless --codepage was given; main then falls back to CodePage::FromEnvironment.
    std::optional<int> codepage;
    // --scan-wait sets Scan and --quiet sets Quiet.
    qel::tools::CommandTimings timings;
    std::vector<std::string> commands;
};

// Appended to errors about missing or malformed commands, since the shell expands an unquoted
// $STATUS, usually to nothing.
constexpr const char* kQuoteHint = "quote commands, as in '$STATUS', so that the shell leaves the \"$\" alone";

// A whole number from min to max, or a usage error naming the option.
long Number(const std::string& option, const std::string& text, long min, long max)
{
    char* end = nullptr;
    // errno is cleared first because strtol only sets it on overflow; "1e3" and " 5x" fail the
    // trailing-text check.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
        throw qel::tools::UsageError(option + ": '" + text + "' is not a whole number from " + std::to_string(min) +
                                     " to " + std::to_string(max));
    return value;
}

// Options ("--name value" or "--name=value") and commands may come in any
// order; "--" ends the options.
Options ParseOptions(int argc, char** argv)
{
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Anything not starting with "--" is a command, so "-h" lands in commands and fails the
        // "$" check later; after "--", even "--x" counts as a command.
        if (optionsEnded || !arg.starts_with("--")) {
            options.commands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const auto eq = arg.find('=');
        const std::string option = arg.substr(0, eq);
        // Only options that take a value call this, so "--watch" never consumes the next argument;
        // without "=" it takes argv[i+1] and moves i past it.
        auto value = [&]() -> std::string {
            if (eq != std::string::npos) return arg.substr(eq + 1);
            if (i + 1 >= argc) throw qel::tools::UsageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "--host") {
            options.host = value();
            if (options.host.empty()) throw qel::tools::UsageError("--host needs a host name or address");
        } else if (option == "--port") {
            // The number is turned back into text after the range check, so "080" is stored as
            // "80".
            options.port = std::to_string(Number(option, value(), 1, 65535));
        } else if (option == "--codepage") {
            // Only the range is checked here; main reports any std::invalid_argument thrown while
            // the CodePage is constructed from it.
            options.codepage = static_cast<int>(Number(option, value(), 0, 1000000));
        } else if (option == "--scan-wait") {
            // 0 is allowed here, unlike --quiet, whose smallest value is 1 ms.
            options.timings.Scan = std::chrono::seconds(Number(option, value(), 0, 86400));
        } else if (option == "--quiet") {
            options.timings.Quiet = std::chrono::milliseconds(Number(option, value(), 1, 600000));
        } else if (option == "--watch" || option == "--help") {
            // "--watch=yes" is rejected rather than ignored.
            if (eq != std::string::npos) throw qel::tools::UsageError(option + " takes no value");
            (option == "--watch" ? options.watch : options.help) = true;
        } else {
            throw qel::tools::UsageError("unknown option " + option);
        }
    }
    // With --help the commands are not checked, so help is shown even alongside bad or missing
    // commands.
    if (options.help) return options;
    for (const std::string& command : options.commands) {
        // Checked after all options are read; an empty argument, such as an expanded unquoted
        // "$STATUS", also fails here.
        if (command.empty() || command.front() != '$')
            throw qel::tools::UsageError("\"" + command + "\" is not a command: commands begin with \"$\" (" +
                                         kQuoteHint + ")");
    }
    // --watch alone is enough; only the status loop then runs.
    if (options.commands.empty() && !options.watch)
        throw qel::tools::UsageError(std::string("no command given (") + kQuoteHint + ")");
    return options;
}

// A reply line for the terminal: its control characters, which a peer may
// have put into it, shown as "\xNN" instead of acting on the terminal.
std::string Shown(const qel::tools::TerminalText& terminal, const std::string& line)
{
    // Escaping comes first, on the UTF-8 text, and conversion to the terminal's encoding follows.
    return terminal.FromUtf8(qel::console::ShowControls(line));
}

std::string LocalTimeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local tm instead of the shared static one that std::localtime uses.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Prints "$STATUS" every second until interrupted, as the console polls;
// while the service is away it says so once and tries again every second.
void Watch(qel::tools::CommandPortClient& client, const Options& options,
           const qel::tools::TerminalText& terminal)
{
    // The screen is cleared only when stdout is a terminal whose TERM is set and not "dumb", so
    // piped output stays a plain log of snapshots.
    const bool clearScreen = isatty(STDOUT_FILENO) == 1 && std::getenv("TERM") != nullptr &&
                             std::string(std::getenv("TERM")) != "dumb";
    const std::string where = options.host + ":" + options.port;
    std::string away;  // why the service is away, once said
    auto next = std::chrono::steady_clock::now();
    while (!client.Interrupted()) {
        if (!client.Connected()) {
            const std::string why = client.Connect(options.host, options.port);
            if (client.Interrupted()) break;
            // A reason is printed only when it differs from the last one, so a service that stays
            // down with the same error gets one line, not one a second; a successful connect gives
            // an empty reason and resets away.
            if (!why.empty() && why != away) {
                std::cout << terminal.FromUtf8(LocalTimeStamp() + " " + where + " does not answer: " + why +
                                               " (trying again every second)")
                          << std::endl;
            }
            away = why;
        }
        if (client.Connected()) {
            // The whole reply is collected before anything is printed, so the screen is cleared
            // only once it is complete.
            const auto reply = client.Run("$STATUS");
            if (client.Interrupted()) break;
            // Cursor home, then erase the display, so each snapshot replaces the one before.
            if (clearScreen) std::cout << "\x1b[H\x1b[2J";
            std::cout << terminal.FromUtf8(LocalTimeStamp() + " " + where) << '\n';
            for (const std::string& line : reply.Lines) std::cout << Shown(terminal, line) << '\n';
            if (!reply.Complete) std::cout << terminal.FromUtf8("(" + reply.Problem + ")") << '\n';
            std::cout.flush();
        }
        next += std::chrono::seconds(1);
        const auto now = std::chrono::steady_clock::now();
        // After a late round the schedule restarts from now instead of running catch-up rounds
        // back to back.
        if (next < now) next = now;
        client.Pause(next);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Takes LC_CTYPE from the environment, which TerminalText's default constructor reads through
    // nl_langinfo.
    std::setlocale(LC_ALL, "");
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const qel::tools::UsageError& e) {
        std::cerr << kName << ": " << e.what() << "\n(" << kName << " --help lists the options)" << std::endl;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }

    // Both are optional because they are made inside the try and used after it.
    std::optional<qel::CodePage> codepage;
    std::optional<qel::tools::TerminalText> terminal;
    try {
        codepage = options.codepage ? qel::CodePage(*options.codepage) : qel::CodePage::FromEnvironment();
        // TerminalText throws invalid_argument for an encoding the system does not know, which
        // exits with 2 like a bad command line.
        terminal.emplace();
    } catch (const std::invalid_argument& e) {
        std::cerr << kName << ": " << e.what() << std::endl;
        return 2;
    }

    // Concurrency hint 1: a single thread runs io.
    asio::io_context io(1);
    qel::tools::CommandPortClient client(io, *codepage, options.timings);
    std::optional<asio::signal_set> signals;
    // Signals are caught only in watch mode; without --watch, Ctrl+C ends the process in the
    // default way.
    if (options.watch) {
        signals.emplace(io, SIGINT, SIGTERM);
        signals->async_wait([&client](std::error_code ec, int) {
            // A cancelled wait passes an error code, and then nothing is interrupted.
            if (!ec) client.Interrupt();
        });
    }

    // A single connection serves every command in turn.
    const std::string why = client.Connect(options.host, options.port);
    if (!why.empty()) {
        std::cerr << terminal->FromUtf8(std::string(kName) + ": cannot reach the command port " + options.host + ":" +
                                        options.port + ": " + why)
                  << std::endl;
        return 2;
    }

    int status = 0;
    for (const std::string& argument : options.commands) {
        // Arguments arrive in the terminal's encoding and are sent as UTF-8; error messages show
        // this UTF-8 form converted back for stderr.
        const std::string command = terminal->ToUtf8(argument);
        const auto reply = client.Run(command, [&](const std::string& line) {
            std::cout << Shown(*terminal, line) << std::endl;
        });
        // A failed reply sets status 1, but the later commands still run.
        if (reply.Failed()) status = 1;
        if (!reply.Complete) {
            std::cerr << terminal->FromUtf8(std::string(kName) + ": " + command + ": " + reply.Problem) << std::endl;
            // A lost connection ends the run with 2; an incomplete reply on a live connection
            // moves on to the next command.
            if (!client.Connected()) return 2;
        } else if (reply.Lines.empty() && command.starts_with("$SERVERS")) {
            std::cerr << kName << ": $SERVERS: no feed server reported" << std::endl;
        }
    }
    // Watch reuses the connection; the status returned reflects only the commands sent before it.
    if (options.watch) Watch(client, options, *terminal);
    return status;
}
