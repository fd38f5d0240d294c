// The executable's directory, local time and the local IPv4 addresses, from
// Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "common/USock.h"
#include "platform/system/System.h"

namespace {

TEST(SystemWin, TheExecutablesDirectoryIsWhereThisProgramLies)
{
    const std::filesystem::path exe = qel::sys::ExecutablePath();
    EXPECT_EQ(exe.filename(), "windows_backend_tests.exe");
    EXPECT_TRUE(std::filesystem::exists(exe));
    EXPECT_EQ(std::filesystem::path(qel::sys::ExecutableDirectory()), exe.parent_path());
}

TEST(SystemWin, ProcessUsageGivesTheWorkingSetCpuAndStartButNoDescriptorCount)
{
    const qel::sys::TProcessUsage usage = qel::sys::ProcessUsage();
    // All three must be present, while OpenFds stays empty on Windows.
    ASSERT_TRUE(usage.ResidentBytes && usage.CpuSeconds && usage.StartTime);
    EXPECT_GT(*usage.ResidentBytes, 100'000);
    EXPECT_FALSE(usage.OpenFds);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Start time in seconds since the epoch, within the last hour, with 1 s of slack for clock
    // rounding.
    EXPECT_LE(*usage.StartTime, now + 1);
    EXPECT_GT(*usage.StartTime, now - 3600);
    EXPECT_FALSE(qel::sys::HostName().empty());
}

TEST(SystemWin, LocalTimeFollowsTheTimeZone)
{
    // TZ=UTC-2 (ctest's environment): the C runtime's zone two hours east.
    using namespace std::chrono;
    // 2026-12-31 23:59:58 UTC plus two hours gives 2027-01-01 01:59:58, which crosses both the day
    // and the year.
    const system_clock::time_point when = sys_days{2026y / 12 / 31} + 23h + 59min + 58s;
    EXPECT_EQ(qel::sys::FormatLocalTime(when), "2027-01-01 01:59:58");
    const std::tm local = qel::sys::LocalTime(when);
    // tm_year counts from 1900, so 2027 is 127.
    EXPECT_EQ(local.tm_year, 127);
    EXPECT_EQ(local.tm_hour, 1);
}

TEST(SystemWin, LocalAddressesAreDottedIPv4)
{
    const std::vector<std::string> addresses = qel::LocalIPv4Addresses();
    ASSERT_FALSE(addresses.empty());
    // Four groups of one to three digits; values above 255 would still match.
    const std::regex dotted(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    for (const std::string& address : addresses)
        EXPECT_TRUE(std::regex_match(address, dotted)) << address;
}

}  // namespace
