// qel_feed_sim: plays the timing program's scoreboard server for demos and tests.

#include "tools/FeedSimulator.h"
#include "tools/ToolArgs.h"

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

namespace {

// Printed for --help; ParseOptions enforces what it says about --file, --line, --once and --raw.
constexpr const char* kUsage = R"(usage: qel_feed_sim [options]

Plays a timing program's scoreboard server: listens for TCP clients and sends
every connected client feed lines ending in CR LF. The stream starts when the
first client connects and pauses while nobody is connected. A client that stops
reading is dropped once 1 MiB waits for it.

Options:
  --bind ADDR                listen on this address (default 0.0.0.0)
  --port N                   listen on this port (default 50000; 0 picks a free one)
  --file F                   send the lines of file F, looping (CR LF is put at
                             the end of each line)
  --once                     with --file: send the file once, then stop sending
  --raw                      with --file: send the file's bytes exactly as they
                             are, one piece per LF
  --line TEXT                send TEXT every time
  --rate N                   lines per second (default 1; 0 = as fast as the
                             clients read)
  --count N                  stop sending after N lines
  --exit-after-seconds S     close everything and exit after S seconds
  --verbose                  report each client's connect and disconnect on stderr
  --help                     show this text

Without --file or --line the lines are generated: "$F,<n>,<hh:mm:ss>,Green" on
every fifth line and "$L,<n>,<car>,<lap>,<lap time>" otherwise, n counting from 1.
It prints "listening on ADDR:PORT" on stdout once it listens; SIGINT and SIGTERM
end it.
)";

// Options that map one to one are written straight into config; file, line, once and raw are
// turned into config.lines and config.loop by main.
struct Options {
    qel::tools::FeedSimulatorConfig config;
    std::optional<std::string> file;
    std::optional<std::string> line;
    bool once = false;
    bool raw = false;
    // 0 means no exit timer, since --exit-after-seconds accepts only 0.001 and up.
    double exitAfterSeconds = 0;
    bool help = false;
};

Options ParseOptions(int argc, char** argv)
{
    using qel::tools::UsageError;
    Options options;
    // Every branch below reads its value or calls NoValue before the next Next, as ArgReader
    // requires.
    qel::tools::ArgReader args(argc, argv);
    while (args.Next()) {
        const std::string& option = args.Option();
        if (option == "--file") {
            options.file = args.Value();
        } else if (option == "--once") {
            // NoValue rejects "--once=x" and consumes nothing.
            args.NoValue();
            options.once = true;
        } else if (option == "--raw") {
            args.NoValue();
            options.raw = true;
        } else if (option == "--line") {
            options.line = args.Value();
        } else if (option == "--rate") {
            // 0 is accepted; the usage text gives it as "as fast as the clients read".
            options.config.rate = args.Number(0, 1e7);
        } else if (option == "--count") {
            // Any uint64 value is accepted, 0 included.
            options.config.count = args.Count(0, UINT64_MAX);
        } else if (option == "--exit-after-seconds") {
            options.exitAfterSeconds = args.Number(0.001, 1e7);
        } else if (option == "--verbose") {
            args.NoValue();
            options.config.verbose = true;
        } else {
            // Handles --help, --bind and --port, and throws an unknown-option error for anything
            // else.
            qel::tools::ReadCommonOption(args, options.help, options.config.bindAddress, options.config.port);
        }
    }
    // These checks come after the loop, so the order of the options does not matter.
    if (options.file && options.line) throw UsageError("--file and --line exclude each other");
    if (!options.file && (options.once || options.raw)) throw UsageError("--once and --raw need --file");
    return options;
}

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps CR bytes, which --raw sends unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    // Reads the whole file into memory at once.
    content << in.rdbuf();
    return content.str();
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = ParseOptions(argc, argv);
        if (options.help) {
            std::cout << kUsage;
            return 0;
        }
        // The file is read inside the try, so an unreadable or empty file exits with 1 and no
        // usage hint.
        if (options.file) {
            options.config.lines = qel::tools::FileLines(ReadFile(*options.file), options.raw);
            if (options.config.lines.empty()) throw std::runtime_error(*options.file + " is empty");
            options.config.loop = !options.once;
        } else if (options.line) {
            // --line gets CR LF appended here; with neither option, config.lines is left as
            // FeedSimulatorConfig set it.
            options.config.lines = {*options.line + "\r\n"};
        }
    } catch (const qel::tools::UsageError& e) {
        // Usage errors exit with 2 and the hint; other errors, such as file problems, exit with 1.
        std::cerr << "qel_feed_sim: " << e.what() << "\n(qel_feed_sim --help lists the options)" << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "qel_feed_sim: " << e.what() << std::endl;
        return 1;
    }

    asio::io_context io(1);
    // Held in an optional so that a bind failure thrown by the constructor can be caught and
    // reported before io runs.
    std::optional<qel::tools::FeedSimulator> simulator;
    try {
        simulator.emplace(io, options.config);
    } catch (const std::system_error& e) {
        std::cerr << "qel_feed_sim: cannot listen on " << options.config.bindAddress << ":" << options.config.port
                  << ": " << e.code().message() << std::endl;
        return 1;
    }
    auto endpoint = simulator->LocalEndpoint();
    // Shows the bound endpoint, so with --port 0 the port the system picked; endl flushes it for a
    // script waiting on this line.
    std::cout << "listening on " << endpoint.address().to_string() << ":" << endpoint.port() << std::endl;

    // Stop closes the sessions, and io.stop makes run return even while the signal wait or the
    // exit timer is still pending.
    auto shutdown = [&] {
        simulator->Stop();
        io.stop();
    };
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // A cancelled wait passes an error code and shuts nothing down.
    signals.async_wait([&](std::error_code ec, int) {
        if (!ec) shutdown();
    });
    asio::steady_timer exitTimer(io);
    if (options.exitAfterSeconds > 0) {
        // The fractional seconds are converted to the steady clock's own duration type.
        exitTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.exitAfterSeconds)));
        exitTimer.async_wait([&](std::error_code ec) {
            if (!ec) shutdown();
        });
    }

    // Started only after the endpoint is printed and both shutdown paths are set; run returns once
    // shutdown calls io.stop.
    simulator->Start();
    io.run();
    return 0;
}
