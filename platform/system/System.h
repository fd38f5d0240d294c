#pragma once
// What the programs ask of the system beside sockets, settings and the service
// manager: where their executable lives and the local time.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qel::sys {

// The directory of the running executable; the current directory when the
// system cannot say.
std::string ExecutableDirectory();

// The full path of the running executable; empty when the system cannot say.
std::string ExecutablePath();

// What stands where a file of ours was to be opened is something else: a
// symbolic link, a pipe, a device, a directory, another user's file.
class EForeignFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A symbolic link (Windows: any reparse point) where a file was to be opened.
class ESymbolicLink : public EForeignFile {
public:
    using EForeignFile::EForeignFile;
};

// Opens path for appending in binary mode, creating it with mode (where the
// system has file modes), as OpenOwnFile does. Failures throw what it throws.
std::FILE* OpenForAppendNoFollow(const std::string& path, unsigned mode);

#ifndef _WIN32
// The one way the programs open their own files (settings, logs): never
// through a symbolic link (ESymbolicLink), never waiting (a pipe planted in
// the file's place must not stall the open), and only a regular file of
// ours (EForeignFile otherwise): owned by this user or by root, or, for
// root, by the owner of the directory it lies in (root working in the
// service user's directory); one opened for writing has no second name, so
// it cannot be another file's hard link. flags are open(2)'s access and
// creation flags. Returns the descriptor; other failures throw
// std::system_error with errno's code.
int OpenOwnFile(const std::string& path, int flags, unsigned mode = 0600);

// What in st's mode lets users other than its owner change a file or what a
// directory holds: "writable by every user (mode 0777)" or "writable by its
// group (mode 0775)"; empty when nothing does. In a sticky directory (/tmp)
// no one replaces an entry they do not own.
std::string WritableByOthers(const struct stat& st);

// Why the directory dir may not hold settings: empty when only this user
// (or root) can change what lies in it; otherwise what lets others, as "it
// is owned by NAME" or "it is writable by ...". Root may use any user's
// directory (the service user's). A directory that does not exist yet is
// fine.
std::string ForeignWritersOf(const std::string& dir);

// The name of user uid, or the number when the system does not know it.
std::string UserName(unsigned uid);
#endif

// True when user uid is root or this process's user. Windows has no such
// user ids: true.
bool IsOwnUser(unsigned uid);

// True when user uid may act as this process's own: IsOwnUser, or a member
// of group (its primary group or the group's member list; a group the system
// does not know has no members). Windows: true.
bool IsOwnUserOrMember(unsigned uid, const std::string& group);

// The local calendar time of when (the system's time zone, daylight saving
// included).
std::tm LocalTime(std::chrono::system_clock::time_point when);

// when as local time "yyyy-mm-dd hh:mm:ss".
std::string FormatLocalTime(std::chrono::system_clock::time_point when);

// The process's own figures for a monitoring system; a figure the system
// cannot give is nothing.
struct TProcessUsage {
    std::optional<double> ResidentBytes;
    std::optional<double> OpenFds;     // Linux only: Windows has no such count
    std::optional<double> CpuSeconds;  // user and system
    std::optional<double> StartTime;   // seconds since 1970
};
TProcessUsage ProcessUsage();

// This machine's name (without a domain); empty when the system cannot say.
std::string HostName();

#ifdef _WIN32
// text (the ANSI code page) as the wide text the W functions take.
std::wstring Wide(const std::string& text);
#endif

}  // namespace qel::sys
