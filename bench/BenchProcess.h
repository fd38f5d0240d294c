#pragma once
// A relay under measurement, started as a child process, and what /proc tells
// about it: CPU time and peak resident memory.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::bench {

class ChildProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts program with args (found on PATH when it has no slash); its
    // standard output and error go to logFile. The child is killed if the
    // bench dies. Throws std::runtime_error when it cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                 const std::string& logFile);
    // Stops the child (SIGTERM, SIGKILL after a grace time) if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // SIGTERM, then SIGKILL when it has not ended within the grace time.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // User plus system CPU time of the whole process so far, in seconds, as
    // /proc/<pid>/stat has it: in clock ticks (10 ms).
    double StatCpuSeconds() const;
    // The same time to the nanosecond (the process's CPU-time clock, of
    // which stat's user plus system is the rounded form).
    double CpuSeconds() const;
    // Peak resident set size so far, in KiB (VmHWM of /proc/<pid>/status).
    long PeakRssKb() const;

private:
    pid_t pid_ = -1;
};

// Qel_Corvane's settings file (its registry key as .reg text) with feed,
// upstream, output server and command port on 127.0.0.1, and the extra
// lines (dword values) after them.
std::string CorvaneRegistry(std::uint16_t feed, std::uint16_t upstream, std::uint16_t output,
                            std::uint16_t command, const std::string& extra);

// Whether an executable of that name is on PATH.
bool OnPath(const std::string& program);

}  // namespace qel::bench
