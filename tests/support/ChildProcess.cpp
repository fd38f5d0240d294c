/*
 * Starts a test's child program with fork and execve and tracks it until it is reaped. Standard
 * output and error go to memory files that Capture::Update rereads from the length already
 * captured, so ReadLine, WaitForLine, WaitForOutput, Stdout and Stderr all poll the same growing
 * text, with ReadLine and WaitForLine sharing readPos_. Running is the single place outside the
 * constructor and destructor that reaps the child and sets exitStatus_. Wait, Terminate and Kill
 * go through it, so no signal is sent to a pid that has already been reaped.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// The process environment, which ChildEnvironment copies before fork so the child gets a ready
// array.
extern char** environ;

namespace qel::test {

namespace {

// Polling step while waiting for output or an exit: short enough to add no
// noticeable delay, long enough not to burn a shared core.
constexpr auto kPollStep = std::chrono::milliseconds(2);

// The full path of a program found on PATH or in the system directories, or "".
std::string FindProgram(const std::string& name)
{
    // The system directories are searched after PATH, so a missing or empty PATH still finds tools
    // there; for PATH "/opt/bin" the list becomes "/opt/bin:/usr/sbin:/sbin:/usr/bin:/bin".
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets the last entry, which has no colon after it, be read; end is then dirs.size()
    // and start becomes size + 1, ending the loop. Empty entries, as from a leading colon, are
    // skipped.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string path = dir + "/" + name;
            // The first executable match wins, so PATH entries take precedence over the appended
            // system directories.
            if (access(path.c_str(), X_OK) == 0) return path;
        }
        start = end + 1;
    }
    return "";
}

// Builds a null-terminated pointer array for execve; the pointers point into strings, which must
// stay alive and unchanged while the array is used.
std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The test's environment with the given variables set over it.
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        // An inherited variable is dropped when any extra key names it, and the extras are
        // appended after the rest; for extra {HOME, /tmp} the inherited HOME is replaced, not
        // duplicated.
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : extra) replaced = replaced || key == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

int MemoryFile(const char* name)
{
    // The descriptor reaches the child's exec only where dup2 copies it onto a standard stream,
    // since dup2 leaves the new descriptor without close-on-exec.
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    return fd;
}

}  // namespace

const std::string& ChildProcess::Capture::Update()
{
    char buffer[65536];
    for (;;) {
        // pread at the captured length fetches only bytes written since the last call and does not
        // move the shared file offset, so the child's writes keep appending where they were. The
        // loop ends at zero, meaning nothing new yet, or on error.
        ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

ChildProcess::ChildProcess(const std::filesystem::path& exe, std::vector<std::string> args, Environment env,
                           Network network)
{
    // Everything the child needs is prepared here: after fork it may only make
    // async-signal-safe calls.
    std::vector<std::string> argv;
    if (network == Network::Own) {
        std::string unshare = FindProgram("unshare");
        std::string ip = FindProgram("ip");
        if (unshare.empty() || ip.empty()) throw std::runtime_error("own network needs unshare and ip");
        argv = {unshare, "--net"};
        // Without root, unshare maps the caller to root in a new user namespace so that it may
        // create the network namespace.
        if (geteuid() != 0) argv.push_back("--map-root-user");
        // The shell gets $0 = sh and $1 = the ip path: it runs ip link set lo up, shifts ip away
        // and execs the remaining words, so exe replaces the shell with its args unchanged.
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", R"("$1" link set lo up && shift && exec "$@")", "sh", ip});
    }
    // In the Own case exe comes after the wrapper words, so it becomes the first word of "$@" that
    // the shell execs.
    argv.push_back(exe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = ChildEnvironment(env);
    // argvPointers[0] is the program execve runs: the unshare path for Own, exe otherwise; execve
    // does no PATH search.
    std::vector<char*> argvPointers = CStrings(argv);
    std::vector<char*> envPointers = CStrings(environment);

    out_.fd = MemoryFile("child-stdout");
    err_.fd = MemoryFile("child-stderr");
    int stdinPipe[2];
    int execPipe[2];  // reports a failed exec; closed by a successful one
    if (pipe2(stdinPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        close(stdinPipe[0]);
        close(stdinPipe[1]);
        throw std::runtime_error("pipe2 failed");
    }
    // Taken before fork so the child can tell whether its parent died before the death signal was
    // armed.
    pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent exited between fork and prctl, the child has been reparented and the death
        // signal will never come, so it leaves at once.
        if (getppid() != parent) _exit(127);
        // Undo what the test process may have changed (SIGPIPE ignored, blocked signals).
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across execve, so each one is reset to its default; SIGKILL
        // and SIGSTOP refuse the call, which changes nothing for them.
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The copies on 0, 1 and 2 survive execve, while every original descriptor here, including
        // execPipe[1], is closed by it.
        dup2(stdinPipe[0], STDIN_FILENO);
        dup2(out_.fd, STDOUT_FILENO);
        dup2(err_.fd, STDERR_FILENO);
        // The lines after execve run only when it fails: errno is sent to the parent, and _exit
        // skips the destructors and atexit handlers the child inherited.
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        int error = errno;
        ssize_t ignored = write(execPipe[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // Saved at once, before close can overwrite errno.
    int forkError = errno;
    close(stdinPipe[0]);
    // Closing the parent's copy of the write end lets read see end-of-file once the child's copy
    // goes away.
    close(execPipe[1]);
    stdinFd_ = stdinPipe[1];
    if (pid_ < 0) {
        close(execPipe[0]);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(forkError));
    }
    int execError = 0;
    ssize_t n;
    // Blocks until the child execs (read returns 0 when close-on-exec drops the last write end) or
    // reports a failure (read returns the errno's bytes); EINTR retries.
    do {
        n = read(execPipe[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    close(execPipe[0]);
    if (n > 0) {
        int status = 0;
        // A failed start is reaped here so that no zombie stays behind.
        waitpid(pid_, &status, 0);
        Reap(status);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(execError));
    }
}

ChildProcess::~ChildProcess()
{
    // Only an unreaped child is killed; the blocking waitpid then reaps it and is retried when a
    // signal interrupts it.
    if (!exitStatus_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseStdin();
    if (out_.fd >= 0) close(out_.fd);
    if (err_.fd >= 0) close(err_.fd);
}

bool ChildProcess::OwnNetworkAvailable()
{
    // Evaluated once per process, on the first call; later calls return the stored result.
    static const bool available = [] {
        try {
            ChildProcess probe("/bin/true", {}, {}, Network::Own);
            // Available only when the wrapper starts and exits with 0 within 10 s. A timeout gives
            // nothing, which compares unequal to 0, and the probe's destructor then kills it.
            return probe.Wait(std::chrono::seconds(10)) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return available;
}

void ChildProcess::Reap(int status)
{
    // A normal exit keeps its code, while a death by signal maps to 128 + the signal: SIGKILL (9)
    // gives 137 and SIGTERM (15) gives 143.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildProcess::Running()
{
    // Once reaped, the pid is not waited on again.
    if (exitStatus_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs; any result other than pid_ leaves it counted as
    // running.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        Reap(status);
        return false;
    }
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whether it had ended is checked before reading, so its last output is seen.
        bool ended = !Running();
        // readPos_ moves past the LF, so each line is returned once. A trailing partial line stays
        // until its LF arrives: "ok\r\nwa" returns "ok" and keeps "wa".
        const std::string& text = out_.Update();
        std::size_t lf = text.find('\n', readPos_);
        if (lf != std::string::npos) {
            std::string line = text.substr(readPos_, lf - readPos_);
            readPos_ = lf + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // The loop makes at least one pass even with a zero timeout.
        if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is clamped at zero so ReadLine still makes one pass after the
        // deadline; each line without text is consumed and lost.
        auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        if (line->find(text) != std::string::npos) return line;
    }
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool ended = !Running();
        // Searches all captured text from its start, so output that ReadLine has already taken
        // still matches.
        if (out_.Update().find(text) != std::string::npos || err_.Update().find(text) != std::string::npos)
            return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool ChildProcess::WriteStdin(std::string_view bytes)
{
    // A child that has gone would otherwise end the test with SIGPIPE.
    static const bool sigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipeIgnored;
    while (!bytes.empty()) {
        if (stdinFd_ < 0) return false;
        // A partial write is resumed from the unwritten rest.
        ssize_t n = write(stdinFd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::CloseStdin()
{
    if (stdinFd_ >= 0) close(stdinFd_);
    stdinFd_ = -1;
}

void ChildProcess::Terminate()
{
    // Running reaps first, so no signal is sent to a pid already released.
    if (Running()) kill(pid_, SIGTERM);
}

void ChildProcess::Kill()
{
    if (Running()) kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every kPollStep and checks the deadline only while the child runs, so a child that has
    // ended reports its status even after the timeout.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    return exitStatus_;
}

// Update returns a reference; the copy returned here stays valid after later reads.
std::string ChildProcess::Stdout() { return out_.Update(); }

std::string ChildProcess::Stderr() { return err_.Update(); }

std::uint16_t ListeningPort(ChildProcess& child, std::chrono::milliseconds timeout)
{
    auto line = child.WaitForLine("listening on ", timeout);
    if (!line) return 0;
    std::size_t colon = line->rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::strtoul(line->c_str() + colon + 1, nullptr, 10));
}

}  // namespace qel::test
