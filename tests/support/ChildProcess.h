#pragma once
// A program started by a test: its standard output and error are captured in
// memory files (the child never blocks on a full pipe, whatever it prints), its
// standard input is a pipe the test can write to. The destructor kills and reaps
// the child if it still runs; the child is also killed when the test process
// dies, so a test stopped by a time-out leaves no server behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::test {

class ChildProcess {
public:
    // Variables set in the child's environment on top of the test's own.
    using Environment = std::vector<std::pair<std::string, std::string>>;
    // Own: the child runs in a fresh network namespace with only loopback up
    // (see OwnNetworkAvailable()); the test itself cannot reach it there.
    enum class Network { Shared, Own };

    // Starts exe with args; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::filesystem::path& exe, std::vector<std::string> args = {}, Environment env = {},
                          Network network = Network::Shared);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Whether a fresh network namespace can be made here (unshare and ip, as
    // root or with unprivileged user namespaces). Probed once.
    static bool OwnNetworkAvailable();

    pid_t Pid() const { return pid_; }
    // False once the child has ended; it is reaped then.
    bool Running();

    // The next line of standard output, without its line end (LF or CR LF);
    // nothing when none is complete within the timeout or the child has ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads standard output lines until one contains text; returns that line.
    std::optional<std::string> WaitForLine(std::string_view text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until standard output or standard error contains text anywhere
    // (reads nothing away).
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Writes to the child's standard input; false when it is closed.
    bool WriteStdin(std::string_view bytes);
    void CloseStdin();

    // Signals the child (only while it has not been reaped).
    void Terminate();  // SIGTERM
    void Kill();       // SIGKILL
    // Waits for the child to end: its exit code, or 128 + the signal that ended
    // it; nothing if it still runs at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Everything captured so far.
    std::string Stdout();
    std::string Stderr();

private:
    struct Capture {
        int fd = -1;
        std::string text;
        const std::string& Update();
    };

    void Reap(int status);

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    int stdinFd_ = -1;
    Capture out_;
    Capture err_;
    std::size_t readPos_ = 0;  // how much of standard output ReadLine has taken
};

// Reads standard output until the line "listening on ADDR:PORT" that the tools
// print once they listen; returns PORT, or 0 when none came in time.
std::uint16_t ListeningPort(ChildProcess& child, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qel::test
