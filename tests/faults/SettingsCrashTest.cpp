// SIGKILL while the relay saves its settings, again and again: the registry
// file (and the INI file beside it) is always whole, either as the last
// finished save left it or as the save under way makes it, never anything
// in between.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/ini/IniFile.h"
#include "platform/registry/Registry.h"
#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

const std::string kKey = "\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane";

// The file's text without its "AccessCode" line: everything a save of a
// new code must leave as it was.
std::string WithoutAccessCode(std::string text)
{
    const std::size_t at = text.find("\"AccessCode\"=");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

/*
 * Every save syncs its file to disk. On a busy disk a sync takes seconds and
 * holds a SIGKILL until it is done, so the kill lands after the sync, never
 * inside the save. A crash of the process (not of the machine) leaves the
 * same files on a memory file system, where a save takes microseconds and a
 * kill at a random moment lands inside one: the relay's home goes there.
 */
class SettingsCrashTest : public FaultFixture {
protected:
    SettingsCrashTest()
    {
        std::string pattern = "/dev/shm/qel-settings-crash-XXXXXX";
        if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) Home = pattern;
    }
    ~SettingsCrashTest() override
    {
        std::error_code ec;
        if (Home != Dir.Path()) std::filesystem::remove_all(Home, ec);
    }

    // A save writes a hidden temporary file and renames it over the
    // registry file; one killed in between leaves it behind.
    std::size_t TemporaryFiles() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Home))
            count += entry.path().filename().string().starts_with(".HKLM.reg.") ? 1 : 0;
        return count;
    }
    void WaitForSaveUnderWay() const
    {
        const std::size_t left = TemporaryFiles();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (TemporaryFiles() == left && std::chrono::steady_clock::now() < deadline) {
        }
    }
};

TEST_F(SettingsCrashTest, KilledWhileSavingLeavesTheOldOrTheNewSettings)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Nothing to connect to: the relay only answers commands and saves.
    FeedPort = FreeLoopbackPort();
    UpstreamPort = FreeLoopbackPort();
    // Edited by hand: every save must keep it.
    StartRelay({{"Refresh Interval", "dword:0000001e"}, {"AccessCode", "\"start\""}});

    std::vector<std::string> codes = {"start"};  // in the order they were sent
    for (int round = 0; round < 10; ++round) {
        if (round > 0) LaunchRelay();
        // The first save after the start records the listening servers.
        ASSERT_TRUE(Command.SendRaw("$SAVE\r\n$CODE\r\n"));
        ASSERT_EQ(Command.ReadLine(30s), "[SOURCE:" + codes.back() + "]");
        const std::string before = ReadFile(RegistryFile());
        const std::size_t first = codes.size();

        // Each "$SET CODE" saves everything with a new code, and so does each
        // "$SAVE": seconds of saving back to back. The kill comes at
        // a random moment, or every other round as soon as a save is seen
        // under way.
        std::string batch;
        for (int i = 0; i < 3000; ++i) {
            codes.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
            batch += "$SET CODE " + codes.back() + "\r\n$SAVE\r\n";
        }
        ASSERT_TRUE(Command.SendRaw(batch));
        if (round % 2 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 300));
        else
            WaitForSaveUnderWay();
        Relay->Kill();
        ASSERT_TRUE(Relay->Wait(30s).has_value());

        // Each answer left the relay after its save was done.
        std::size_t answered = first - 1;
        while (auto reply = Command.ReadLine(1s)) {
            const auto code = std::find(codes.begin() + static_cast<std::ptrdiff_t>(first), codes.end(),
                                        reply->substr(8, reply->size() - 9));
            ASSERT_NE(code, codes.end()) << *reply;
            answered = static_cast<std::size_t>(code - codes.begin());
        }

        const std::string after = ReadFile(RegistryFile());
        EXPECT_EQ(WithoutAccessCode(after), WithoutAccessCode(before)) << "round " << round;
        reg::TRegistry registry(RegistryFile());
        ASSERT_TRUE(registry.OpenKey(kKey, false)) << after;
        EXPECT_EQ(registry.ReadInteger("Refresh Interval"), 30);
        const std::string saved = registry.ReadString("AccessCode");
        const auto at = std::find(codes.begin() + static_cast<std::ptrdiff_t>(first - 1), codes.end(), saved);
        ASSERT_NE(at, codes.end()) << "round " << round << ": not a code of this round: " << saved;
        EXPECT_GE(static_cast<std::size_t>(at - codes.begin()), answered)
            << "round " << round << ": " << saved << " is older than the last answered save " << codes[answered];
        const std::string ini =
            ini::TIniFile((Home / "Qel_Corvane.ini").string()).ReadString("live.qelcorvane.example", "AccessCode", "");
        EXPECT_NE(std::find(codes.begin() + static_cast<std::ptrdiff_t>(first - 1), codes.end(), ini), codes.end())
            << "round " << round << ": the INI file has " << ini;
        codes.resize(static_cast<std::size_t>(at - codes.begin()) + 1);
    }
    RecordProperty("saves_interrupted", static_cast<int>(TemporaryFiles()));
}

}  // namespace
}  // namespace qel::test
