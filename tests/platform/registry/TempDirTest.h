#pragma once
// A fixture for the platform tests: a fresh temporary directory, with the
// registry file and the systemd unit directory pointed into it so that no test
// touches anything outside.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/TempDir.h"

namespace qel::test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QEL_REGISTRY", RegistryPath().c_str(), 1);
        ::setenv("QEL_SYSTEMD_DIR", (Dir() / "systemd").c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv("QEL_REGISTRY");
        ::unsetenv("QEL_SYSTEMD_DIR");
    }

    const std::filesystem::path& Dir() const { return temp_.Path(); }
    // In a subdirectory that does not exist yet, so creating it is part of the test.
    std::string RegistryPath() const { return (Dir() / "reg" / "HKLM.reg").string(); }

    // WriteFile that first makes the file's directory.
    static void WriteAll(const std::filesystem::path& file, std::string_view bytes)
    {
        std::filesystem::create_directories(file.parent_path());
        WriteFile(file, bytes);
    }

private:
    TempDir temp_;
};

}  // namespace qel::test
