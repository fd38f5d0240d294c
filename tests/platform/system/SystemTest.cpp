// The process's own figures and the machine's name, from Linux.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "platform/system/System.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST(System, ProcessUsageGivesEveryFigureAndFollowsTheProcess)
{
    const qel::sys::TProcessUsage before = qel::sys::ProcessUsage();
    ASSERT_TRUE(before.ResidentBytes && before.OpenFds && before.CpuSeconds && before.StartTime);
    EXPECT_GT(*before.ResidentBytes, 100'000);
    EXPECT_LT(*before.ResidentBytes, 4e9);
    // This test began after the process did, and the process a while before now at most.
    EXPECT_LE(*before.StartTime, Now() + 1);
    EXPECT_GT(*before.StartTime, Now() - 3600);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const qel::sys::TProcessUsage open = qel::sys::ProcessUsage();
    EXPECT_EQ(*open.OpenFds, *before.OpenFds + 1);
    std::fclose(file);

    // A bounded busy loop shows in the CPU time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
    EXPECT_GT(*qel::sys::ProcessUsage().CpuSeconds, *before.CpuSeconds);
}

TEST(System, HostNameIsTheKernelsWithoutADomain)
{
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string host = name;
    EXPECT_EQ(qel::sys::HostName(), host.substr(0, host.find('.')));
    EXPECT_FALSE(qel::sys::HostName().empty());
}

}  // namespace
