/*
 * Tests TIniFile against files in a temporary directory: reads that ignore the case of section and
 * key names and fall back to a default, writes that change one key in place and keep all other
 * lines, and malformed files refused with EIniException both on read and on write, leaving the
 * file untouched.
 */
#include "platform/ini/IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/registry/TempDirTest.h"

namespace qel::ini {
namespace {

class IniFileTest : public test::TempDirTest {
protected:
    std::string Path() const { return (Dir() / "Qel_Corvane.ini").string(); }
};

TEST_F(IniFileTest, ReadsKeysWithoutRegardToCaseAndFallsBackToTheDefault)
{
    TIniFile ini(Path());
    // The file does not exist yet; the same object later reads what WriteAll writes, so its
    // content is not fixed at construction.
    EXPECT_EQ(ini.ReadString("InputClient", "Address", "Localhost"), "Localhost") << "missing file";

    // Reads below show blanks around values trimmed, quotes dropped ("50003" gives 50003), CRLF
    // accepted, and "Empty=" giving an empty string rather than the default.
    WriteAll(Path(), "; settings\r\n[InputClient]\r\n  Address = 10.0.0.5  \r\nPort=\"50003\"\r\nEmpty=\r\n\r\n[ControlServer]\r\nPort=45001\r\n");
    struct Case {
        std::string section, key, expected;
    };
    for (const Case& c : {Case{"inputclient", "ADDRESS", "10.0.0.5"}, Case{"InputClient", "Port", "50003"}, Case{"InputClient", "Empty", ""},
                          Case{"InputClient", "Missing", "default"}, Case{"OutputServer", "Port", "default"},
                          Case{"controlserver", "port", "45001"}}) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << "[" << c.section << "] " << c.key;
    }
}

TEST_F(IniFileTest, WriteChangesOneKeyAndKeepsEverythingElse)
{
    TIniFile ini((Dir() / "new.ini").string());
    ini.WriteString("live.qelcorvane.example", "AccessCode", "me@example.org");
    EXPECT_EQ(test::ReadFile(Dir() / "new.ini"), "[live.qelcorvane.example]\nAccessCode=me@example.org\n");

    WriteAll(Path(), "; settings\n[InputClient]\nAddress=10.0.0.5\n; about the port\nPort=50000\n\n# other\n[ControlServer]\nPort=45000\n");
    TIniFile existing(Path());
    // The key matches "Port" regardless of case, but the rewritten line takes the spelling given
    // here ("port"); "Extra" lands after the section's last key, and a new section is appended
    // after a blank line.
    existing.WriteString("INPUTCLIENT", "port", "50003");
    existing.WriteString("InputClient", "Extra", "x");
    existing.WriteString("OutputServer", "Port", "-1");
    EXPECT_EQ(test::ReadFile(Path()), "; settings\n[InputClient]\nAddress=10.0.0.5\n; about the port\nport=50003\nExtra=x\n\n# other\n"
                               "[ControlServer]\nPort=45000\n\n[OutputServer]\nPort=-1\n");
    EXPECT_EQ(existing.ReadString("InputClient", "Port", ""), "50003");
}

TEST_F(IniFileTest, AMalformedFileIsRefusedAndKeptAsItIs)
{
    // A line without '=', an unclosed section header, and a key before any section.
    for (const std::string text : {"[InputClient]\nAddress=1.2.3.4\ngarbage\n", "[InputClient\nAddress=1.2.3.4\n", "Address=1.2.3.4\n[InputClient]\n"}) {
        SCOPED_TRACE(text);
        WriteAll(Path(), text);
        TIniFile ini(Path());
        // The unary + turns each captureless lambda into a plain function pointer, so both share
        // one type in the list.
        for (auto attempt : {+[](TIniFile& f) { f.ReadString("InputClient", "Address", ""); },
                             +[](TIniFile& f) { f.WriteString("InputClient", "Address", "lost"); }}) {
            try {
                attempt(ini);
                ADD_FAILURE() << "no EIniException";
            } catch (const EIniException& e) {
                EXPECT_NE(std::string(e.what()).find(Path()), std::string::npos) << e.what();
            }
        }
        // The refused write left the file byte for byte.
        EXPECT_EQ(test::ReadFile(Path()), text);
    }
}

}  // namespace
}  // namespace qel::ini
