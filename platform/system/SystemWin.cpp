/*
 * Windows implementations of the shared system calls. They get the executable path from
 * GetModuleFileNameW, open append streams that refuse reparse points, convert ANSI text to the
 * wide text the W functions take, and read local time, process memory counters, process times and
 * the DNS host name. Both user checks return true, because Windows has no such user ids.
 */
#include "platform/system/System.h"

#include <windows.h>

#include <psapi.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qel::sys {

std::string ExecutablePath()
{
    // The path can be longer than MAX_PATH; grow until it fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        // n equal to the buffer size means the path was cut. The size doubles 260, 520, … up to
        // 33280, and a path cut even at that size gives empty.
        if (n < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), n)).string();
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

// Windows has no file modes of the POSIX kind: mode does not apply.
std::FILE* OpenForAppendNoFollow(const std::string& path, unsigned /*mode*/)
{
    const std::wstring wide = std::filesystem::path(path).wstring();
    // Only a path that already exists is checked. A missing file reads as INVALID_FILE_ATTRIBUTES,
    // passes, and is created by _wfopen.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw ESymbolicLink(path + " is a symbolic link");
    std::FILE* file = _wfopen(wide.c_str(), L"ab");
    if (file == nullptr)
        throw std::system_error(errno, std::generic_category(), path);
    return file;
}

bool IsOwnUser(unsigned /*uid*/) { return true; }

bool IsOwnUserOrMember(unsigned /*uid*/, const std::string& /*group*/) { return true; }

// The first call only measures the wide length and the second converts. Empty input returns early,
// since a zero length would make the measuring call fail.
std::wstring Wide(const std::string& text)
{
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::tm LocalTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

namespace {

double FileTimeSeconds(const FILETIME& time)
{
    // Joins the two halves into one count of 100-ns units, then divides by 1e7 to get seconds:
    // 25,000,000 units give 2.5 s.
    return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
}

}  // namespace

// Resident memory is the working set; Windows counts handles, not file
// descriptors, so that figure is left out.
TProcessUsage ProcessUsage()
{
    TProcessUsage usage;
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        usage.ResidentBytes = static_cast<double>(memory.WorkingSetSize);
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        usage.CpuSeconds = FileTimeSeconds(kernel) + FileTimeSeconds(user);
        // FILETIME counts from 1601; 11644473600 s lie between that and 1970.
        usage.StartTime = FileTimeSeconds(created) - 11644473600.0;
    }
    return usage;
}

std::string HostName()
{
    wchar_t name[256] = {};
    DWORD size = 255;
    // On success size holds the characters written without the NUL, so the conversions below copy
    // only the name.
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string host(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(size), host.data(), n, nullptr, nullptr);
    return host;
}

}  // namespace qel::sys
