#pragma once
// What the programs ask of the system beside sockets, settings and the service
// manager: where their executable lives and the local time.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace qel::sys {

// The directory of the running executable; the current directory when the
// system cannot say.
std::string ExecutableDirectory();

// The full path of the running executable; empty when the system cannot say.
std::string ExecutablePath();

// A symbolic link (Windows: any reparse point) where a file was to be opened.
class ESymbolicLink : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens path for appending in binary mode, creating it with mode (where the
// system has file modes). A symbolic link in its place is not followed:
// throws ESymbolicLink. Other failures throw std::system_error.
std::FILE* OpenForAppendNoFollow(const std::string& path, unsigned mode);

// The local calendar time of when (the system's time zone, daylight saving
// included).
std::tm LocalTime(std::chrono::system_clock::time_point when);

// when as local time "yyyy-mm-dd hh:mm:ss".
std::string FormatLocalTime(std::chrono::system_clock::time_point when);

#ifdef _WIN32
// text (the ANSI code page) as the wide text the W functions take.
std::wstring Wide(const std::string& text);
#endif

}  // namespace qel::sys
