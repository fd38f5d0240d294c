// qel_upstream_sim: plays the upstream live-timing server for demos and tests.

#include "tools/ToolArgs.h"
#include "tools/UpstreamSimulator.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/streambuf.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

namespace {

constexpr const char* kUsage = R"(usage: qel_upstream_sim [options]

Plays the upstream live-timing server: listens for the relay's sessions and
prints every line it receives, prefixed with the sender, for example
  [127.0.0.1:40000] $REGISTER Set email
Connects, disconnects and sends are printed as lines that begin with "* ".
Every connected client is sent "$TIME" at a fixed interval, and each line typed
on standard input (a terminal or a pipe) is sent to every connected client, so
typing $STATUS shows the relay's reply.

Options:
  --bind ADDR            listen on this address (default 0.0.0.0)
  --port N               listen on this port (default 51000; 0 picks a free one)
  --time-interval S      send "$TIME" every S seconds (default 5)
  --no-time              never send "$TIME"
  --help                 show this text

It prints "listening on ADDR:PORT" once it listens; SIGINT and SIGTERM end it.
)";

struct Options {
    qel::tools::UpstreamSimulatorConfig config;
    bool help = false;
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    qel::tools::ArgReader args(argc, argv);
    while (args.Next()) {
        const std::string& option = args.Option();
        if (option == "--time-interval") {
            // Seconds become whole milliseconds, rounded to nearest by the +0.5: 2.5 gives 2500.5,
            // which truncates to 2500 ms.
            options.config.timeInterval = std::chrono::milliseconds(
                static_cast<std::chrono::milliseconds::rep>(args.Number(0.001, 1e6) * 1000 + 0.5));
        } else if (option == "--no-time") {
            args.NoValue();
            // An empty timeInterval is how the config says no "$TIME" is sent.
            options.config.timeInterval.reset();
        } else {
            // Any option not handled above goes to ReadCommonOption, along with the fields it may
            // fill.
            qel::tools::ReadCommonOption(args, options.help, options.config.bindAddress, options.config.port);
        }
    }
    return options;
}

void Print(std::string_view line)
{
    // std::endl flushes each line, so output shows at once even when stdout is a pipe.
    std::cout << line << std::endl;
}

// Sends each line typed on standard input to every client. Asio switches the
// descriptor to non-blocking mode, which a terminal shares with the shell, so
// the original mode is put back at the end.
class StdinCommands {
public:
    // The flags are read before anything touches the descriptor; a failed read leaves -1, which
    // the destructor checks.
    StdinCommands(asio::io_context& io, qel::tools::UpstreamSimulator& simulator)
        : input_(io), simulator_(simulator), savedFlags_(fcntl(STDIN_FILENO, F_GETFL))
    {
        // The duplicate is what the stream_descriptor owns and later closes, so descriptor 0
        // itself stays open.
        int fd = dup(STDIN_FILENO);
        if (fd < 0) return;
        std::error_code ec;
        input_.assign(fd, ec);  // fails for a regular file or /dev/null: no commands then
        if (ec) {
            close(fd);
            return;
        }
        DoRead();
    }

    ~StdinCommands()
    {
        std::error_code ignored;
        input_.close(ignored);
        if (savedFlags_ >= 0) fcntl(STDIN_FILENO, F_SETFL, savedFlags_);
    }

    StdinCommands(const StdinCommands&) = delete;
    StdinCommands& operator=(const StdinCommands&) = delete;

private:
    void DoRead()
    {
        // async_read_until may read past the newline; the extra bytes stay in buffer_ for the next
        // call.
        asio::async_read_until(input_, buffer_, '\n',
                               [this, alive = std::weak_ptr<void>(alive_)](std::error_code ec, std::size_t n) {
                                   // The handler may run after this object is gone, for example
                                   // with the abort from the destructor's close, so the expired
                                   // check keeps it from touching freed members.
                                   if (!alive.expired()) OnRead(ec, n);
                               });
    }

    void OnRead(std::error_code ec, std::size_t length)
    {
        if (ec) return;  // end of input: the server goes on without it
        // length counts the '\n' delimiter, so one less byte is copied; "ab\n" gives length 3 and
        // line "ab".
        std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + length - 1);
        buffer_.consume(length);
        // Strips the CR of CRLF input, so blank CRLF lines are also skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            std::size_t clients = simulator_.SendToAll(line);
            Print("* sent \"" + line + "\" to " + std::to_string(clients) + (clients == 1 ? " client" : " clients"));
        }
        DoRead();
    }

    asio::posix::stream_descriptor input_;
    qel::tools::UpstreamSimulator& simulator_;
    asio::streambuf buffer_;
    int savedFlags_;
    std::shared_ptr<void> alive_ = std::make_shared<char>();  // held weakly by the read handler
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const qel::tools::UsageError& e) {
        std::cerr << "qel_upstream_sim: " << e.what() << "\n(qel_upstream_sim --help lists the options)" << std::endl;
        // Usage errors exit with 2, listen failures with 1.
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }

    asio::io_context io(1);
    std::optional<qel::tools::UpstreamSimulator> simulator;
    try {
        // The optional lets a failed constructor be caught here while the simulator still lives
        // for the rest of main.
        simulator.emplace(io, options.config, Print);
    } catch (const std::system_error& e) {
        std::cerr << "qel_upstream_sim: cannot listen on " << options.config.bindAddress << ":"
                  << options.config.port << ": " << e.code().message() << std::endl;
        return 1;
    }
    // Asks for the bound endpoint, so the real port is printed when --port 0 was given.
    auto endpoint = simulator->LocalEndpoint();
    Print("listening on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // After io.stop, run returns and main unwinds normally.
    signals.async_wait([&](std::error_code ec, int) {
        if (ec) return;
        simulator->Stop();
        io.stop();
    });
    // Declared after the simulator, so it is destroyed first, while its simulator_ reference is
    // still valid, and stdin's flags are restored on exit.
    StdinCommands commands(io, *simulator);

    simulator->Start();
    io.run();
    return 0;
}
