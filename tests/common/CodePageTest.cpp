/*
 * Google Test cases for qel::CodePage: which bytes each page accepts in a line, how page 1252 maps
 * its bytes to UTF-8 and back, how Utf8View matches ToUtf8 and skips copying plain text, how page
 * 65001 keeps malformed bytes, and how FromEnvironment reads QEL_CODEPAGE. The environment cases
 * share a fixture that saves the variable before each test and puts it back after, so one test's
 * setenv never reaches the next.
 */
#include "common/CodePage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

namespace {

// Every byte value once, 0 to 255 in order.
std::string AllBytes()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

// One row of the table below: the page, the byte, and whether LineBytes must mark it as line text.
struct LineByteCase {
    int Page;
    unsigned char Byte;
    bool Text;
};

class LineBytes : public ::testing::TestWithParam<LineByteCase> {};

TEST_P(LineBytes, HoldPrintableCharactersTabAndTheLineEndOnly)
{
    const LineByteCase& c = GetParam();
    EXPECT_EQ(qel::CodePage(c.Page).LineBytes()[c.Byte], c.Text) << c.Page << " byte " << int(c.Byte);
}

// Tab, CR and LF are line text, while the other listed control bytes and 0x7F are not; the 65001
// rows pick bytes that may and may not occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineBytes,
    ::testing::Values(LineByteCase{1252, 'A', true}, LineByteCase{1252, ' ', true}, LineByteCase{1252, '\t', true},
                      LineByteCase{1252, '\r', true}, LineByteCase{1252, '\n', true}, LineByteCase{1252, 0x00, false},
                      LineByteCase{1252, 0x16, false}, LineByteCase{1252, 0x1B, false},
                      LineByteCase{1252, 0x7F, false}, LineByteCase{1252, 0x80, true},
                      LineByteCase{1252, 0x81, false}, LineByteCase{1252, 0x9D, false},
                      LineByteCase{1252, 0xE9, true}, LineByteCase{1252, 0xFF, true},
                      LineByteCase{65001, 'A', true}, LineByteCase{65001, 0x16, false},
                      LineByteCase{65001, 0x80, true}, LineByteCase{65001, 0xC3, true},
                      LineByteCase{65001, 0xC0, false}, LineByteCase{65001, 0xF5, false},
                      LineByteCase{65001, 0xFF, false}));

TEST(CodePage1252, EveryByteRoundTripsThroughUtf8)
{
    const qel::CodePage page(1252);
    const qel::CodePage utf8(65001);
    // seen holds each encoding so far; a failed insert means two bytes share one UTF-8 form and
    // could not both round-trip.
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string encoded = page.ToUtf8(byte);
        SCOPED_TRACE(b);
        EXPECT_EQ(page.FromUtf8(encoded), byte);
        EXPECT_EQ(utf8.Decode(encoded), page.Decode(byte));  // well-formed UTF-8 of Decode's code point
        EXPECT_EQ(page.Encode(page.Decode(byte)), byte);
        EXPECT_TRUE(seen.insert(encoded).second);
    }
    // The same round trip for all bytes in one string, and Decode must give exactly one code point
    // per byte.
    const std::string all = AllBytes();
    EXPECT_EQ(page.FromUtf8(page.ToUtf8(all)), all);
    EXPECT_EQ(page.Decode(all).size(), 256u);
}

TEST(CodePage1252, MapsAsWindowsDoes)
{
    const qel::CodePage page(1252);
    const std::vector<std::pair<unsigned char, std::string>> cases = {
        {0x00, std::string(1, '\0')}, {0x41, "A"},          {0x7F, "\x7F"},
        {0x80, "\xE2\x82\xAC"},       {0x81, "\xC2\x81"},   {0x8D, "\xC2\x8D"},
        {0x8F, "\xC2\x8F"},           {0x90, "\xC2\x90"},   {0x9D, "\xC2\x9D"},
        {0x99, "\xE2\x84\xA2"},       {0x9F, "\xC5\xB8"},   {0xA0, "\xC2\xA0"},
        {0xE9, "\xC3\xA9"},           {0xFF, "\xC3\xBF"},
    };
    for (const auto& [byte, utf8] : cases) {
        // Shows the failing byte as a number.
        SCOPED_TRACE(int{byte});
        EXPECT_EQ(page.ToUtf8(std::string(1, static_cast<char>(byte))), utf8);
    }
}

TEST(CodePage1252, AppendsToCallersBufferAndEncodesOutsideThePageAsQuestionMark)
{
    const qel::CodePage page(1252);
    std::string buffer = "time ";
    // AppendUtf8 must keep what the buffer already holds and add after it, on the first call and
    // on the next.
    page.AppendUtf8("12:00 caf\xE9 \x80", buffer);
    EXPECT_EQ(buffer, "time 12:00 caf\xC3\xA9 \xE2\x82\xAC");
    page.AppendUtf8("ascii", buffer);
    EXPECT_EQ(buffer, "time 12:00 caf\xC3\xA9 \xE2\x82\xAC" "ascii");

    // Each code point outside the page becomes one '?', whatever its UTF-8 length; from UTF-8, a
    // letter the page lacks becomes '?' and one it has becomes its single byte.
    EXPECT_EQ(page.Encode(U"a\u4E2Db\U0001F600"), "a?b?");
    EXPECT_EQ(page.FromUtf8("\xE4\xB8\xAD\xE2\x82\xAC"), "?\x80");
}

TEST(CodePage1252, Utf8ViewMatchesToUtf8WhereverTheLettersFall)
{
    const qel::CodePage page(1252);
    std::string scratch;
    // Every length across a few blocks, with letters of two and three bytes
    // at the start, the end and across block edges; one scratch for all.
    for (std::size_t size = 0; size <= 70; ++size) {
        for (std::size_t at = 0; at < size; at += 7) {
            std::string bytes(size, 'x');
            bytes[at] = '\xE9';
            bytes[size - 1 - at / 2] = '\x80';
            // The trace key packs both loop values: size 15 with the letter at 7 shows as 1507.
            SCOPED_TRACE(size * 100 + at);
            // The view may point into scratch, so it is compared before the next call reuses
            // scratch.
            EXPECT_EQ(page.Utf8View(bytes, scratch), page.ToUtf8(bytes));
        }
    }
    // 512 bytes, every value twice, a run much longer than the short cases.
    const std::string all = AllBytes() + AllBytes();
    EXPECT_EQ(page.Utf8View(all, scratch), page.ToUtf8(all));
}

TEST(CodePage1252, Utf8ViewOfPlainTextIsTheTextItself)
{
    std::string scratch;
    const std::string ascii = "$F,1,00:00:01,Green\r\n";
    // Equal data pointers show that the view is the input itself, not a copy; the untouched
    // scratch shows that neither call wrote to it.
    EXPECT_EQ(qel::CodePage(1252).Utf8View(ascii, scratch).data(), ascii.data());
    const std::string utf8 = "caf\xC3\xA9";
    EXPECT_EQ(qel::CodePage(65001).Utf8View(utf8, scratch).data(), utf8.data());
    EXPECT_TRUE(scratch.empty());
}

TEST(CodePage65001, KeepsEveryByte)
{
    const qel::CodePage page(65001);
    const std::string valid = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(page.Decode(valid), U"caf\u00E9 \u20AC \U0001F600");
    EXPECT_EQ(page.Encode(page.Decode(valid)), valid);

    // Stray continuation, overlong, surrogate, above U+10FFFF, cut short.
    const std::string invalid = "a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF4\x90\x80\x80" "e\xE2\x82";
    // Malformed input passes both ways unchanged, byte for byte.
    EXPECT_EQ(page.ToUtf8(invalid), invalid);
    EXPECT_EQ(page.FromUtf8(invalid), invalid);
    const std::u32string decoded = page.Decode(invalid);
    // Decode maps each malformed byte b to the code point U+DC00 + b, so 0x80 becomes U+DC80, and
    // Encode turns those back into the same bytes.
    EXPECT_EQ(decoded, U"a\xDC80" U"b\xDCC0\xDCAF" U"c\xDCED\xDCA0\xDC80" U"d\xDCF4\xDC90\xDC80\xDC80" U"e\xDCE2\xDC82");
    EXPECT_EQ(page.Encode(decoded), invalid);
    // A surrogate outside that range has no byte to give back and becomes '?'.
    EXPECT_EQ(page.Encode(U"\xD800" U"x"), "?x");
}

class CodePageEnvironment : public testing::Test {
protected:
    void SetUp() override
    {
        // Keeps the value only when the variable is set, so TearDown can tell unset from empty.
        if (const char* value = std::getenv("QEL_CODEPAGE"))
            saved_ = value;
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("QEL_CODEPAGE", saved_->c_str(), 1);
        else
            ::unsetenv("QEL_CODEPAGE");
    }

    std::optional<std::string> saved_;
};

TEST_F(CodePageEnvironment, ChoosesThePageNamedByQelCodepage)
{
    ::unsetenv("QEL_CODEPAGE");
    // Unset and empty both choose 1252.
    EXPECT_EQ(qel::CodePage::FromEnvironment().Number(), 1252);
    const std::vector<std::pair<const char*, int>> cases = {{"", 1252}, {"1252", 1252}, {"65001", 65001}};
    for (const auto& [value, number] : cases) {
        ::setenv("QEL_CODEPAGE", value, 1);
        EXPECT_EQ(qel::CodePage::FromEnvironment().Number(), number) << value;
    }
}

TEST_F(CodePageEnvironment, UnknownPageIsAClearError)
{
    // Other page numbers, names, stray leading or trailing characters and an out-of-range number
    // are all rejected.
    for (const char* value : {"437", "utf-8", "1252x", " 1252", "99999999999"}) {
        SCOPED_TRACE(value);
        ::setenv("QEL_CODEPAGE", value, 1);
        try {
            qel::CodePage::FromEnvironment();
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            // The message must name the variable, the rejected value and both accepted pages.
            for (const std::string part : {"QEL_CODEPAGE", value, "1252", "65001"})
                EXPECT_NE(message.find(part), std::string::npos) << message;
        }
    }
    // The constructor rejects an unsupported number too.
    EXPECT_THROW(qel::CodePage(437), std::invalid_argument);
}

}  // namespace
