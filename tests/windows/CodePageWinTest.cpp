// The ANSI code page on Windows: the system's page by default, and pages
// other than 1252 and 65001 converted by the system.

#include <windows.h>

#include <gtest/gtest.h>

#include "common/CodePage.h"

namespace {

TEST(CodePageWin, WithoutQelCodepageThePageIsTheSystems)
{
    ::unsetenv("QEL_CODEPAGE");
    EXPECT_EQ(qel::CodePage::FromEnvironment().Number(), static_cast<int>(GetACP()));
    ::setenv("QEL_CODEPAGE", "1251", 1);
    EXPECT_EQ(qel::CodePage::FromEnvironment().Number(), 1251);
    ::setenv("QEL_CODEPAGE", "99999", 1);
    EXPECT_THROW(qel::CodePage::FromEnvironment(), std::invalid_argument);
    ::unsetenv("QEL_CODEPAGE");
    EXPECT_THROW(qel::CodePage(99999), std::invalid_argument);
    EXPECT_THROW(qel::CodePage(0), std::invalid_argument);
}

struct TPageCase {
    int page;
    std::string bytes;
    std::u32string text;
    std::string utf8;
};

TEST(CodePageWin, OtherPagesDecodeAndEncodeAsTheSystemDoes)
{
    const TPageCase cases[] = {
        {1251, "$F,1,\xC0\xE1\xE2", U"$F,1,\u0410\u0431\u0432", "$F,1,\xD0\x90\xD0\xB1\xD0\xB2"},
        {1250, "Z\xE1kladn\xED \x8A", U"Z\u00E1kladn\u00ED \u0160", "Z\xC3\xA1kladn\xC3\xAD \xC5\xA0"},
        {437, "\x82\xE1", U"\u00E9\u00DF", "\xC3\xA9\xC3\x9F"},
        {932, "$L,\x82\xA0", U"$L,\u3042", "$L,\xE3\x81\x82"},
    };
    for (const TPageCase& c : cases) {
        SCOPED_TRACE(c.page);
        const qel::CodePage page(c.page);
        EXPECT_EQ(page.Decode(c.bytes), c.text);
        EXPECT_EQ(page.ToUtf8(c.bytes), c.utf8);
        std::string scratch;
        EXPECT_EQ(page.Utf8View(c.bytes, scratch), c.utf8);
        std::string out = "kept:";
        page.AppendUtf8(c.bytes, out);
        EXPECT_EQ(out, "kept:" + c.utf8);
        EXPECT_EQ(page.Encode(c.text), c.bytes);
        EXPECT_EQ(page.FromUtf8(c.utf8), c.bytes);
        // What the page cannot hold becomes '?'.
        EXPECT_EQ(page.Encode(U"a\U0001F600"), "a?");
    }
}

TEST(CodePageWin, Page1252KeepsItsOwnTable)
{
    // 0x81 is undefined in 1252; the table keeps it as U+0081 whatever the
    // system would make of it, so no byte is lost.
    const qel::CodePage page(1252);
    EXPECT_EQ(page.Decode("\x80\x81"), U"\u20AC\u0081");
    EXPECT_EQ(page.Encode(U"\u20AC\u0081"), "\x80\x81");
}

}  // namespace
