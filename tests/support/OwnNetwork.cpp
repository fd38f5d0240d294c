/*
 * Decides whether the current test runs in this process or in a copy of the test binary started in
 * its own network namespace. It then turns the copy's exit status and gtest output into a recorded
 * failure, a skip or Done.
 */
#include "tests/support/OwnNetwork.h"

#include "tests/support/ChildProcess.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace qel::test {

namespace {

constexpr const char* kMarker = "QEL_TEST_IN_OWN_NETWORK";

}  // namespace

OwnNetworkRun RunInOwnNetwork(std::chrono::seconds timeout)
{
    const char* marker = std::getenv(kMarker);
    if (marker && std::string_view(marker) == "1") return {OwnNetworkRun::Inside, ""};
    if (!ChildProcess::OwnNetworkAvailable())
        return {OwnNetworkRun::Skipped,
                "cannot make a network namespace here (needs unshare from util-linux, ip from iproute2, and root "
                "or unprivileged user namespaces)"};

    // current_test_info is null outside a running test, so this must be called from a test body.
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // The filter selects only this test; disabled tests are allowed so the inner run does not drop
    // one the outer run was told to run.
    ChildProcess inner(std::filesystem::read_symlink("/proc/self/exe"),
                       {"--gtest_filter=" + name, "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                       {{kMarker, "1"}}, ChildProcess::Network::Own);
    auto status = inner.Wait(timeout);
    std::string output = inner.Stdout() + inner.Stderr();
    if (!status) {
        ADD_FAILURE() << name << " did not end within " << timeout.count()
                      << " s in its own network namespace:\n" << output;
    } else if (*status != 0) {
        ADD_FAILURE() << name << " failed in its own network namespace (exit " << *status << "):\n" << output;
    } else if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        return {OwnNetworkRun::Skipped, "skipped in its own network namespace:\n" + output};
    } else if (output.find("[  PASSED  ] 1 test.") == std::string::npos) {
        ADD_FAILURE() << name << " did not run in its own network namespace:\n" << output;
    }
    return {OwnNetworkRun::Done, ""};
}

}  // namespace qel::test
