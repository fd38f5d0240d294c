// What both systems do alike on top of ExecutablePath and LocalTime.

#include "platform/system/System.h"

#include <filesystem>
#include <system_error>

namespace qel::sys {

std::string ExecutableDirectory()
{
    const std::string exe = ExecutablePath();
    if (exe.empty()) {
        std::error_code ec;
        return std::filesystem::current_path(ec).string();
    }
    return std::filesystem::path(exe).parent_path().string();
}

std::string FormatLocalTime(std::chrono::system_clock::time_point when)
{
    const std::tm local = LocalTime(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace qel::sys
