/*
 * Tests TRegistry, which keeps registry keys in a regedit-style text file at RegistryPath() inside
 * the temporary directory of TempDirTest. Values are written as quoted strings or hex dwords,
 * names and key paths match regardless of case, and each write re-reads the file and replaces it
 * with a new one, so edits made by others in between survive. Tests check the exact file text
 * after writes, errors naming the file, key, value or line, and which parts of a hand-written file
 * are kept as they are.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "tests/platform/registry/TempDirTest.h"

namespace qel::reg {
namespace {

namespace fs = std::filesystem;

// Key path as passed to OpenKey; the file section adds the HKEY_LOCAL_MACHINE root, as kSection
// shows.
const std::string kKey = "\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane";
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]";
// First line of each written file.
const std::string kHeader = "Windows Registry Editor Version 5.00";

class RegistryTest : public test::TempDirTest {
protected:
    // Expects fn to throw ERegistryException whose message holds every fragment.
    static void ExpectError(const std::function<void()>& fn, std::initializer_list<std::string> fragments)
    {
        try {
            fn();
            ADD_FAILURE() << "no ERegistryException";
        } catch (const ERegistryException& e) {
            for (const std::string& fragment : fragments) EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
};

TEST_F(RegistryTest, RoundTripOfStringsAndNumbersWithNamesInAnyCase)
{
    TRegistry writer;
    // A default-constructed TRegistry uses the fixture's registry file.
    EXPECT_EQ(writer.FilePath(), RegistryPath());
    // true creates the key when it is missing.
    ASSERT_TRUE(writer.OpenKey(kKey, true));
    // Quotes and backslashes are escaped in the file, as the expected text shows.
    writer.WriteString("AccessCode", R"(a "quoted" C:\path\)");
    writer.WriteInteger("TimeOut", 10);
    // -2 is stored as its 32-bit two's complement, fffffffe, and read back as -2.
    writer.WriteInteger("Negative", -2);
    // Bools are stored as dword 1 or 0.
    writer.WriteBool("Log Input", true);
    // Names match regardless of case, so this replaces the TimeOut entry in place, spelling
    // included: the file holds "Timeout" with 42, hex 2a.
    writer.WriteInteger("Timeout", 42);
    const std::string written = test::ReadFile(RegistryPath());
    // A line break in a string is refused with an error naming file, value and problem, and the
    // file keeps its previous content.
    ExpectError([&] { writer.WriteString("Two Lines", "a\nb"); }, {RegistryPath(), "\"Two Lines\"", "line break"});
    EXPECT_EQ(test::ReadFile(RegistryPath()), written);
    writer.CloseKey();

    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + kSection + "\n" +
                                           "\"AccessCode\"=\"a \\\"quoted\\\" C:\\\\path\\\\\"\n"
                                           "\"Timeout\"=dword:0000002a\n"
                                           "\"Negative\"=dword:fffffffe\n"
                                           "\"Log Input\"=dword:00000001\n\n");

    TRegistry reader;
    // Key path and value names match case-insensitively on reading too.
    ASSERT_TRUE(reader.OpenKey("\\system\\currentcontrolset\\services\\QELCORVANE", false));
    EXPECT_EQ(reader.ReadString("accesscode"), R"(a "quoted" C:\path\)");
    EXPECT_EQ(reader.ReadInteger("TIMEOUT"), 42);
    EXPECT_EQ(reader.ReadInteger("Negative"), -2);
    EXPECT_TRUE(reader.ReadBool("log input"));
    EXPECT_FALSE(reader.ValueExists("Log Activity"));
}

TEST_F(RegistryTest, ReadingAMissingValueOrOneOfAnotherTypeNamesFileKeyAndValue)
{
    // Blob has a hex type, which neither ReadString nor ReadInteger accepts.
    WriteAll(RegistryPath(), kHeader + "\n\n" + kSection + "\n\"Text\"=\"abc\"\n\"Number\"=dword:00000001\n\"Blob\"=hex:01,02\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, false));

    struct Case {
        std::string name;
        bool asString;
        std::string problem;
    };
    // Each row gives the value name, whether it is read as string, and the problem word expected
    // in the error next to file, full key and quoted name.
    for (const Case& c : {Case{"Text", false, "not a number"}, Case{"Number", true, "not a string"}, Case{"Blob", true, "not a string"},
                          Case{"Blob", false, "not a number"}, Case{"Missing", true, "not found"}, Case{"Missing", false, "not found"}}) {
        SCOPED_TRACE(c.name);
        ExpectError([&] { c.asString ? (void)reg.ReadString(c.name) : (void)reg.ReadInteger(c.name); },
                    {RegistryPath(), "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane", "\"" + c.name + "\"", c.problem});
    }
}

TEST_F(RegistryTest, AKeyExistsExactlyWhenItsSectionDoes)
{
    TRegistry reg;
    // Nothing exists yet: OpenKey without create fails without creating the file, and with no open
    // key ValueExists is false and writes throw.
    EXPECT_FALSE(reg.KeyExists(kKey));
    EXPECT_FALSE(reg.OpenKey(kKey, false));
    EXPECT_FALSE(fs::exists(RegistryPath())) << "a failed open must not create the file";
    EXPECT_FALSE(reg.ValueExists("AccessCode"));
    ExpectError([&] { reg.WriteString("AccessCode", "x"); }, {RegistryPath(), "no key is open"});

    // Neither a longer sibling name nor a subkey counts as the key itself.
    WriteAll(RegistryPath(), kHeader + "\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane2]\n"
                                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane\\Parameters]\n");
    EXPECT_FALSE(reg.KeyExists(kKey));
    EXPECT_FALSE(reg.OpenKey(kKey, false));

    // Creating it adds its section; it then exists but has no values.
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    EXPECT_TRUE(reg.KeyExists(kKey));
    EXPECT_FALSE(reg.ValueExists("AccessCode"));
}

TEST_F(RegistryTest, EachWriteReplacesTheFileAsItIsNowSoHandEditsSurvive)
{
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    reg.WriteString("AccessCode", "first");

    // Someone edits the file while the key is open.
    WriteAll(RegistryPath(), kHeader + "\n\n" + kSection + "\n\"AccessCode\"=\"first\"\n\"Refresh Interval\"=dword:0000001e\n\n" +
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Kept\"=\"yes\"\n");
    // The hard link keeps the old file reachable; a write in place would change its content too.
    const fs::path before = Dir() / "before.reg";
    fs::create_hard_link(RegistryPath(), before);
    const std::string handEdited = test::ReadFile(RegistryPath());

    // The write re-reads the hand-edited text and adds Timeout after the last value of the
    // section, keeping the other key.
    reg.WriteInteger("Timeout", 5);

    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + kSection + "\n\"AccessCode\"=\"first\"\n\"Refresh Interval\"=dword:0000001e\n" +
                                           "\"Timeout\"=dword:00000005\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Kept\"=\"yes\"\n");
    // The reader sees the hand-edited value: 0x1e is 30.
    EXPECT_EQ(reg.ReadInteger("Refresh Interval"), 30);
    // Replaced by a new file, not rewritten in place, and no temporary file
    // left behind (the writers' lock file may stay).
    EXPECT_EQ(test::ReadFile(before), handEdited);
    std::set<std::string> names;
    // Lists the registry directory; the lock file is taken out of the set since it may remain.
    for (const auto& entry : fs::directory_iterator(Dir() / "reg")) names.insert(entry.path().filename().string());
    names.erase(".HKLM.reg.lock");
    EXPECT_EQ(names, (std::set<std::string>{"HKLM.reg"}));
}

TEST_F(RegistryTest, AnUpdateAppliesAllItsWritesInOneReplaceOfTheFileAsItIsThen)
{
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    // BeginUpdate holds writes until EndUpdate.
    reg.BeginUpdate();
    reg.WriteString("Input Port", "50000");
    reg.WriteInteger("Timeout", 7);
    // Nothing is written before EndUpdate, and a hand edit made meanwhile survives.
    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + kSection + "\n\n");
    WriteAll(RegistryPath(), kHeader + "\n\n" + kSection + "\n\"Refresh Interval\"=dword:0000001e\n");
    // EndUpdate reads the file as it is now and adds both values after the hand-edited one, in the
    // order written.
    reg.EndUpdate();
    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + kSection + "\n\"Refresh Interval\"=dword:0000001e\n" +
                                                  "\"Input Port\"=\"50000\"\n\"Timeout\"=dword:00000007\n");
}

TEST_F(RegistryTest, KeepsOtherKeysCommentsAndOtherValueTypesAsTheyAre)
{
    // A CR LF file with a comment, a default value (@), a hex value continued over two lines, a
    // hex(2) value, a duplicate "timeout" after a comment and a deletion section [-...].
    const std::string original = kHeader + "\r\n\r\n; exported by hand\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n@=\"default\"\r\n"
                                           "\"Blob\"=hex:01,02,\\\r\n  03,04\r\n\r\n" +
                                 kSection + "\r\n\"TimeOut\"=dword:0000000a\r\n\"Path\"=hex(2):43,00,3a,00,\\\r\n  00,00\r\n"
                                            "; trailing comment\r\n\"timeout\"=dword:00000003\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n";
    WriteAll(RegistryPath(), original);

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    EXPECT_EQ(reg.ReadInteger("TIMEOUT"), 3) << "the last of several entries wins, as on import";
    // Replaces the first matching entry in its position, with the written spelling, and removes
    // the later duplicate.
    reg.WriteInteger("Timeout", 7);
    // The new value goes after the last value of the section, ahead of the trailing comment.
    reg.WriteString("Added", "new");

    // Line ends become LF; the duplicate collapses into the first entry; a new
    // value follows the last one; nothing else changes.
    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n; exported by hand\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n@=\"default\"\n"
                                                 "\"Blob\"=hex:01,02,\\\n  03,04\n\n" +
                                           kSection + "\n\"Timeout\"=dword:00000007\n\"Path\"=hex(2):43,00,3a,00,\\\n  00,00\n"
                                                      "\"Added\"=\"new\"\n; trailing comment\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n");
}

TEST_F(RegistryTest, AValueWrittenAfterAHexValueCutOffAtTheEndOfTheFileReadsBack)
{
    // The file ends inside a hex value: its last line still asks for a
    // continuation, which must not swallow the value appended behind it.
    WriteAll(RegistryPath(), kHeader + "\r\n\r\n" + kSection + "\r\n\"Blob\"=hex:01,02,\\\r\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    // Appending behind the cut-off hex value must start a new entry rather than being read as its
    // continuation.
    reg.WriteString("Added", "new");

    TRegistry again;
    ASSERT_TRUE(again.OpenKey(kKey, false));
    // A second reader parses the file anew.
    EXPECT_EQ(again.ReadString("Added"), "new");
    EXPECT_TRUE(again.ValueExists("Blob"));
}

TEST_F(RegistryTest, ReadsLineEndsOfSeveralCarriageReturnsAndALineFeedAsOneLineEnd)
{
    // A CR LF file converted once more: every line end is CR CR LF.
    WriteAll(RegistryPath(), kHeader + "\r\r\n\r\r\n" + kSection + "\r\r\n\"A\"=\"x\"\r\r\n; note\r\r\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    // CR CR LF counts as one line end, so no empty lines appear, and the written file uses LF
    // only.
    EXPECT_EQ(reg.ReadString("A"), "x");
    reg.WriteString("B", "y");
    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + kSection + "\n\"A\"=\"x\"\n\"B\"=\"y\"\n; note\n");
}

TEST_F(RegistryTest, ReadsUtf16WithByteOrderMarkAsRegeditWritesItAndUtf8WithOrWithoutOne)
{
    // "Caf\u00e9 \U0001F600": a character of the basic plane and one beyond it (a surrogate pair).
    const std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n"
                                u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n"
                                u"\"AccessCode\"=\"Caf\u00e9 \U0001F600\"\r\n\"Log Input\"=dword:00000001\r\n";
    // UTF-16 little-endian byte order mark, then each code unit written low byte first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : text) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    // The same text in UTF-8, which ReadString returns for all three encodings.
    const std::string accessCode = "Caf\xC3\xA9 \xF0\x9F\x98\x80";
    const std::string utf8 = kHeader + "\r\n\r\n" + kSection + "\r\n\"AccessCode\"=\"" + accessCode + "\"\r\n\"Log Input\"=dword:00000001\r\n";

    // Three inputs: UTF-16 with its mark, UTF-8 with its mark, UTF-8 without.
    for (const std::string& bytes : {utf16, "\xEF\xBB\xBF" + utf8, utf8}) {
        WriteAll(RegistryPath(), bytes);
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(kKey, false));
        EXPECT_EQ(reg.ReadString("AccessCode"), accessCode);
        EXPECT_TRUE(reg.ReadBool("Log Input"));

        // A write turns the file into UTF-8 without a mark and with LF line ends.
        reg.WriteInteger("Log Input", 0);
        EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + kSection + "\n\"AccessCode\"=\"" + accessCode + "\"\n\"Log Input\"=dword:00000000\n");
    }
}

TEST_F(RegistryTest, AMalformedFileIsRefusedWithItsLineAndNeverOverwritten)
{
    const std::string good = kHeader + "\n\n" + kSection + "\n\"AccessCode\"=\"kept\"\n";
    struct Case {
        std::string text;
        int line;
    };
    // Each text is a broken file with the 1-based line the error must name: wrong header, value
    // before any section, unclosed section bracket, junk line, non-hex and nine-digit dwords,
    // value without a type, a lone backslash in a string and an unterminated string.
    const Case cases[] = {
        {"REGEDIT4\n\n" + kSection + "\n", 1},
        {kHeader + "\n\n\"AccessCode\"=\"outside\"\n", 3},
        {kHeader + "\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\n\"A\"=\"b\"\n", 3},
        {kHeader + "\n\n" + kSection + "\n\"AccessCode\"=\"kept\"\ngarbage line\n", 5},
        {kHeader + "\n\n" + kSection + "\n\"TimeOut\"=dword:0000000g\n", 4},
        {kHeader + "\n\n" + kSection + "\n\"TimeOut\"=dword:000000010\n", 4},
        {kHeader + "\n\n" + kSection + "\n\"TimeOut\"=10\n", 4},
        {kHeader + "\n\n" + kSection + "\n\"Path\"=\"C:\\dir\"\n", 4},
        {kHeader + "\n\n" + kSection + "\n\"Open\"=\"no end\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteAll(RegistryPath(), good);
        TRegistry reg;
        // The key is opened while the file is good; the broken text is written afterwards, so each
        // later call meets it when re-reading the file.
        ASSERT_TRUE(reg.OpenKey(kKey, false));

        WriteAll(RegistryPath(), c.text);
        const std::initializer_list<std::string> names = {RegistryPath(), "line " + std::to_string(c.line)};
        // Writing, creating the key and deleting it all throw with the file path and line number,
        // and the broken file stays byte for byte.
        ExpectError([&] { reg.WriteString("AccessCode", "lost"); }, names);
        ExpectError([&] { reg.OpenKey(kKey, true); }, names);
        ExpectError([&] { reg.DeleteKey(kKey); }, names);
        EXPECT_EQ(test::ReadFile(RegistryPath()), c.text);
    }
}

TEST_F(RegistryTest, DeleteKeyRemovesTheKeyAndItsSubkeysOnly)
{
    const std::string services = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
    // The key with a value, its Parameters subkey, and a sibling whose name starts with the same
    // text.
    WriteAll(RegistryPath(), kHeader + "\n\n" + kSection + "\n\"A\"=\"1\"\n\n" + services + "QelCorvane\\Parameters]\n\"B\"=\"2\"\n\n" +
                                 services + "QelCorvane2]\n\"C\"=\"3\"\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    // Deletes the key and its subkey sections; a second DeleteKey finds nothing and returns false.
    EXPECT_TRUE(reg.DeleteKey(kKey));
    EXPECT_FALSE(reg.ValueExists("A")) << "the deleted key is closed";
    EXPECT_FALSE(reg.DeleteKey(kKey));
    // Only the header, the blank line and the sibling remain.
    EXPECT_EQ(test::ReadFile(RegistryPath()), kHeader + "\n\n" + services + "QelCorvane2]\n\"C\"=\"3\"\n");
}

}  // namespace
}  // namespace qel::reg
