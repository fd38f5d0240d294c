// The VERSIONINFO resource that qel_add_version_record compiles into a Windows
// executable, read back from the file.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/TolvUtils.h"
#include "common/VersionRecord.h"
#include "platform/system/System.h"

namespace {

TEST(VersionResource, ReadsTheNumbersAndStringsOfItsOwnExecutable)
{
    const std::string own = qel::sys::ExecutablePath();
    // The numbers and strings below are the ones the build gives this test executable.
    ASSERT_TRUE(own.ends_with("windows_backend_tests.exe")) << own;
    const std::optional<qel::VersionRecord> record = qel::ReadVersionRecord(own);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Major, 2);
    EXPECT_EQ(record->Minor, 15);
    EXPECT_EQ(record->Release, 300);
    EXPECT_EQ(record->Build, 7);
    // The escaped bytes are the UTF-8 form of é, so non-ASCII text and the quotes survive the
    // round trip.
    EXPECT_EQ(record->FileDescription, "Qel Corvane \"Windows\" tests \xC3\xA9");
    EXPECT_EQ(record->ProductName, "Qel Corvane");
    // The four numbers joined with dots.
    EXPECT_EQ(qel::GetFileVersionString(own), "2.15.300.7");
}

TEST(VersionResource, TheServiceCarriesTheProjectVersion)
{
    EXPECT_EQ(qel::GetFileVersionString(QEL_CORVANE_EXE), "1.0.0.41");
    const std::optional<qel::VersionRecord> record = qel::ReadVersionRecord(QEL_CORVANE_EXE);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->FileDescription, "Qel Corvane relay service");
    EXPECT_EQ(record->ProductName, "Corvane");
}

TEST(VersionResource, FilesWithoutOneGiveNoVersion)
{
    const std::filesystem::path dir = std::filesystem::path(qel::sys::ExecutableDirectory());
    // A missing file, a folder, and a file with no resource all give "".
    EXPECT_EQ(qel::GetFileVersionString((dir / "missing.exe").string()), "");
    EXPECT_EQ(qel::GetFileVersionString(dir.string()), "");
    EXPECT_EQ(qel::GetFileVersionString((dir / "CTestTestfile.cmake").string()), "");
    EXPECT_FALSE(qel::ReadVersionRecord((dir / "CTestTestfile.cmake").string()));
}

}  // namespace
