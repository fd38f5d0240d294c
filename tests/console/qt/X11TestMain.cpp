// The console's tests that need a real X server: each run starts its own
// Xvfb on a display the server picks as free, runs the tests on it and stops
// it by its process id. Nothing is started when ctest only lists the tests.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/ChildProcess.h"

namespace {

std::filesystem::path FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(begin, end - begin)) / name;
        if (std::filesystem::exists(candidate))
            return candidate;
        begin = end + 1;
    }
    return {};
}

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::filesystem::path xvfb = FindProgram("Xvfb");
        ASSERT_FALSE(xvfb.empty()) << "Xvfb is not installed (Debian package xvfb)";
        // -displayfd: the server takes the first free display and writes its
        // number once it accepts clients.
        server_ = std::make_unique<qel::test::ChildProcess>(
            xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        const std::optional<std::string> display = server_->ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + *display).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The test's X server has no session bus; without this libdbus would
        // try to launch one through the display.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override
    {
        application_.reset();
        server_.reset();  // kills and reaps Xvfb
    }

private:
    char name_[18] = "console_x11_tests";
    char* argv_[2] = {name_, nullptr};
    int argc_ = 1;
    std::unique_ptr<qel::test::ChildProcess> server_;
    std::unique_ptr<QApplication> application_;
};

}  // namespace

int main(int argc, char* argv[])
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
    return RUN_ALL_TESTS();
}
