/*
 * Linux implementations of the system calls the programs share. ExecutablePath reads
 * /proc/self/exe. OpenOwnFile opens a descriptor, then checks the file actually opened for type,
 * owner and link count; OpenForAppendNoFollow wraps it in a stdio stream. WritableByOthers,
 * ForeignWritersOf and the user helpers judge who else could change a file or directory.
 * ProcessUsage gathers memory, descriptor, CPU and start-time figures from /proc and getrusage,
 * leaving out any figure it cannot read.
 */
#include "platform/system/System.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::sys {

// Any error reading the link gives an empty string, which ExecutableDirectory turns into the
// current directory.
std::string ExecutablePath()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

namespace {

// Closes the descriptor before throwing, so a refused file never leaks it.
[[noreturn]] void ThrowForeign(int fd, const std::string& what)
{
    ::close(fd);
    throw EForeignFile(what);
}

// A bare name such as "app.ini" has no parent, so the current directory "." is checked.
// "/var/lib/x/app.ini" gives "/var/lib/x".
std::string DirectoryOf(const std::string& path)
{
    const std::filesystem::path target(path);
    return target.has_parent_path() ? target.parent_path().string() : std::string(".");
}

}  // namespace

// The checks run on the open descriptor through fstat, so they describe the file actually opened,
// not something swapped in between a path check and the open. O_NOFOLLOW turns a final symbolic
// link into ELOOP. O_NONBLOCK keeps a FIFO from blocking the open.
int OpenOwnFile(const std::string& path, int flags, unsigned mode)
{
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) throw ESymbolicLink(path + ": it is a symbolic link");
        // A pipe with no reader opened for writing without waiting, a directory.
        if (error == ENXIO || error == EISDIR) throw EForeignFile(path + ": it is not a regular file");
        throw std::system_error(error, std::generic_category(), path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), path);
    }
    if (!S_ISREG(st.st_mode)) ThrowForeign(fd, path + ": it is not a regular file");
    const uid_t self = ::geteuid();
    // As root, for a file owned by uid 1001: it passes when its directory is also owned by 1001,
    // and fails when the directory belongs to root or to anyone else.
    bool ours = st.st_uid == self || st.st_uid == 0;
    if (!ours && self == 0) {
        struct stat dir {};
        ours = ::stat(DirectoryOf(path).c_str(), &dir) == 0 && dir.st_uid == st.st_uid;
    }
    if (!ours) ThrowForeign(fd, path + ": it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    // Read-only opens skip the link count. A file just made by O_CREAT has one link and passes.
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)
        ThrowForeign(fd, path + ": it has " + std::to_string(st.st_nlink) + " names (hard links)");
    return fd;
}

// Returns empty for a sticky directory even when it is world-writable: /tmp at 1777 passes. Write
// by others takes precedence over group write: 0777 reports "every user", 0775 reports "its
// group".
std::string WritableByOthers(const struct stat& st)
{
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) return {};
    char mode[8];
    // Masking with 07777 drops the file-type bits, leaving four octal digits of permission and
    // special bits.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by ") + ((st.st_mode & S_IWOTH) != 0 ? "every user" : "its group") + " (mode " + mode +
           ")";
}

// A stat failure, such as a directory that does not exist yet, is returned as empty. Only a
// non-root caller is refused a directory owned by neither itself nor root; the mode check applies
// to everyone.
std::string ForeignWritersOf(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {};
    const uid_t self = ::geteuid();
    if (self != 0 && st.st_uid != self && st.st_uid != 0) return "it is owned by " + UserName(st.st_uid);
    const std::string writable = WritableByOthers(st);
    return writable.empty() ? writable : "it is " + writable;
}

std::string UserName(unsigned uid)
{
    const passwd* entry = ::getpwuid(static_cast<uid_t>(uid));
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

bool IsOwnUser(unsigned uid) { return uid == 0 || uid == ::geteuid(); }

// Returns false for an empty or unknown group, or an unknown uid, unless IsOwnUser already holds.
// Otherwise it checks the user's primary group id first, then the group's member list by user
// name.
bool IsOwnUserOrMember(unsigned uid, const std::string& group)
{
    if (IsOwnUser(uid)) return true;
    const passwd* user = ::getpwuid(static_cast<uid_t>(uid));
    const ::group* entry = group.empty() ? nullptr : ::getgrnam(group.c_str());
    if (user == nullptr || entry == nullptr) return false;
    if (user->pw_gid == entry->gr_gid) return true;
    for (char** member = entry->gr_mem; *member != nullptr; ++member)
        if (std::strcmp(*member, user->pw_name) == 0) return true;
    return false;
}

// On success the FILE owns the descriptor, and closing the FILE closes it. Only when fdopen fails
// does this close the descriptor itself.
std::FILE* OpenForAppendNoFollow(const std::string& path, unsigned mode)
{
    const int fd = OpenOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, mode);
    std::FILE* file = ::fdopen(fd, "ab");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), path);
    }
    return file;
}

std::tm LocalTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// Each optional field is set only when its source was read. In statm the second number is resident
// pages: 2500 pages at 4096 bytes give 10,240,000.
TProcessUsage ProcessUsage()
{
    TProcessUsage usage;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (std::ifstream statm("/proc/self/statm"); statm) {
        unsigned long long size = 0, resident = 0;
        if (statm >> size >> resident) usage.ResidentBytes = static_cast<double>(resident) * static_cast<double>(page);
    }
    std::error_code ec;
    double fds = 0;
    // An iteration error leaves OpenFds unset rather than reporting a partial count.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
    // The count includes the directory's own descriptor while it is read.
    if (!ec) usage.OpenFds = fds - 1;
    rusage self{};
    if (::getrusage(RUSAGE_SELF, &self) == 0)
        usage.CpuSeconds = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    // The start in clock ticks after boot (field 22 of /proc/self/stat, the
    // fields counted after the command name's closing parenthesis), plus
    // the boot time from /proc/stat.
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // Uses the last ')' because the command name can itself contain ')' or spaces. Counting starts
    // at field 3, the first token after it.
    const std::size_t close = line.rfind(')');
    std::ifstream system("/proc/stat");
    std::string key;
    double boot = -1;
    // Scans /proc/stat key by key, skipping the rest of each line until btime. boot stays -1 when
    // the key is missing.
    while (system >> key) {
        if (key == "btime") {
            system >> boot;
            break;
        }
        system.ignore(1 << 20, '\n');
    }
    if (close != std::string::npos && boot >= 0) {
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i)
            if (i == 22) usage.StartTime = boot + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return usage;
}

std::string HostName()
{
    char name[256] = {};
    // Passing one less than the buffer size keeps a final NUL even when the name is cut. The text
    // is then cut at the first dot: "node7.lan" gives "node7".
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string host = name;
    return host.substr(0, host.find('.'));
}

}  // namespace qel::sys
