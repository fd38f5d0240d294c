/*
 * Starts a measured program as a child with fork and execvpe, sends its output to a log file, and
 * reads its CPU time and peak memory from /proc and the CPU-time clock. The pid is the only state.
 * Running reaps the child without blocking and sets pid_ to -1 once the child has ended, and Stop
 * and the destructor use that so they signal only a live child. The file also builds a .reg-format
 * settings text with loopback ports, and searches PATH for an executable.
 */
#include "bench/BenchProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qel::bench {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                           const std::string& logFile)
{
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argStore{program};
    // argv[0] is the program itself, followed by the caller's args.
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into argStore's strings, so argStore must stay unchanged until execvpe.
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    // The child inherits the bench's whole environment, with env's name=value pairs appended after
    // it.
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("cannot open " + logFile + ": " + std::strerror(errno));
    // The parent's pid is recorded before fork so that the child can detect a parent that died
    // before prctl took effect.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(log);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, no death signal would ever come; a changed parent
        // pid catches that case, and the child exits with status 127.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // dup2 clears close-on-exec on its copies, so the log in slots 1 and 2 survives exec even
        // though the log descriptor was opened with O_CLOEXEC.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(log);
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running()
{
    if (pid_ <= 0) return false;
    int status = 0;
    // waitpid returns 0 while the child runs; the child's pid (it has ended and is now reaped) or
    // -1 both count as ended, and the pid is forgotten.
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

void ChildProcess::Stop(std::chrono::milliseconds grace)
{
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until the child has ended or the grace time is up.
    while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    // The blocking wait reaps the killed child so that it leaves no zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

double ChildProcess::StatCpuSeconds() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: count from the last ')'.
    const auto close = text.rfind(')');
    // A stat file that is missing or unreadable, for example after the child has ended, gives 0.
    if (close == std::string::npos) return 0;
    // close + 2 skips the ')' and the blank after it, so the first field read is field 3 (state).
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields 3 (state) to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    long long utime = 0;
    long long stime = 0;
    fields >> utime >> stime;
    // For example, utime 150 plus stime 50 at 100 ticks per second gives 2.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ChildProcess::CpuSeconds() const
{
    clockid_t clock{};
    timespec t{};
    // Falls back to the tick-resolution stat figure when the process CPU clock cannot be obtained
    // or read.
    if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return StatCpuSeconds();
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long ChildProcess::PeakRssKb() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

std::string CorvaneRegistry(std::uint16_t feed, std::uint16_t upstream, std::uint16_t output,
                            std::uint16_t command, const std::string& extra)
{
    const auto value = [](const char* name, const std::string& text) {
        return "\"" + std::string(name) + "\"=\"" + text + "\"\r\n";
    };
    // Each value is a "name"="text" line ending in CR LF; extra is appended unchanged, so it must
    // bring its own line endings.
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n" +
           value("Input IP Address", "127.0.0.1") + value("Input Port", std::to_string(feed)) +
           value("Output IP Address", "127.0.0.1") + value("Output Port", std::to_string(upstream)) +
           value("Output Server IP", "127.0.0.1") + value("Output Server Port", std::to_string(output)) +
           value("Command Address", "127.0.0.1") + value("Command Port", std::to_string(command)) + extra;
}

bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    // An unset PATH gives an empty stream, so nothing is found.
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace qel::bench
