// The console's text rules: how text from the service is made fit to show.

#include <gtest/gtest.h>

#include <string>

#include "console/core/Text.h"

namespace qel::console::test {
namespace {

struct ShowCase {
    std::string text;  // UTF-8, as the line client hands it on
    std::string shown;
};

class ShowControlsTest : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowControlsTest, ControlCharactersAreShownEscaped)
{
    EXPECT_EQ(ShowControls(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ShowControlsTest,
    ::testing::Values(
        ShowCase{"", ""},
        ShowCase{"[SOURCE:me@example.com]", "[SOURCE:me@example.com]"},
        // C0 and DEL.
        ShowCase{std::string("a\0b", 3), "a\\x00b"},
        ShowCase{"a\tb\rc\nd", "a\\x09b\\x0Dc\\x0Ad"},
        ShowCase{"\x1B[2J", "\\x1B[2J"},
        ShowCase{"a\x7F", "a\\x7F"},
        // The five bytes of code page 1252 that decode to C1 controls.
        ShowCase{"\xC2\x81|\xC2\x8D|\xC2\x8F|\xC2\x90|\xC2\x9D", "\\x81|\\x8D|\\x8F|\\x90|\\x9D"},
        // The C1 range's ends, and the characters either side of it.
        ShowCase{"\xC2\x80\xC2\x9F", "\\x80\\x9F"},
        ShowCase{"\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        // What code page 1252 has in 0x80 to 0x9F besides: printable.
        ShowCase{"\xE2\x82\xAC \xE2\x80\x9A \xC5\xA0 \xC5\xB8", "\xE2\x82\xAC \xE2\x80\x9A \xC5\xA0 \xC5\xB8"},
        // A lead byte cut off at the end stays as it is.
        ShowCase{"a\xC2", "a\xC2"}));

}  // namespace
}  // namespace qel::console::test
