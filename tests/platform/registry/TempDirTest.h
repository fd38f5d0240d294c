#pragma once
// A fixture that gives each test a fresh temporary directory and points the
// registry file and the systemd unit directory into it, so no test touches
// anything outside.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qel::test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-platform-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("QEL_REGISTRY", RegistryPath().c_str(), 1);
        ::setenv("QEL_SYSTEMD_DIR", (dir_ / "systemd").c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv("QEL_REGISTRY");
        ::unsetenv("QEL_SYSTEMD_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string RegistryPath() const { return (dir_ / "reg" / "HKLM.reg").string(); }

    std::filesystem::path dir_;

public:
    static std::string ReadAll(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void WriteAll(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

}  // namespace qel::test
