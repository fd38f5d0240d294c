/*
 * Checks qel::ExtractField, which is given a delimiter, a text and an out-field, puts the text
 * before the first delimiter into the field and leaves what follows that delimiter in the text. A
 * table of cases runs through one parameterised test; a second test calls the function again and
 * again on one text and checks each step. The cases fix the edge rules. A delimiter at the start
 * gives an empty field. An empty delimiter takes the whole text. A leading double quote groups a
 * field that may hold the delimiter, so '"a b" c' gives 'a b'. Quotes inside a field are plain
 * characters.
 */
#include "common/TolvUtils.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ExtractCase {
    const char* name;
    std::string delimiter;
    std::string text;
    std::string field;
    std::string rest;
};

class ExtractFieldCases : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractFieldCases, TakesFirstField)
{
    const ExtractCase& c = GetParam();
    std::string text = c.text;
    // Preset to a non-empty value so that a call which leaves the field untouched fails, as in the
    // EmptyText case that expects an empty field.
    std::string field = "stale";
    qel::ExtractField(c.delimiter, text, field);
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(text, c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    ExtractField, ExtractFieldCases,
    testing::Values(
        ExtractCase{"ThreeWords", " ", "one two three", "one", "two three"},
        ExtractCase{"OneWord", " ", "word", "word", ""},
        ExtractCase{"EmptyText", " ", "", "", ""},
        ExtractCase{"LeadingBlank", " ", " word", "", "word"},
        ExtractCase{"QuotedPairThenWord", " ", "\"a b\" c", "a b", "c"},
        ExtractCase{"QuotedPairAtEnd", " ", "\"a b\"", "a b", ""},
        ExtractCase{"UnclosedQuote", " ", "\"a b", "a b", ""},
        ExtractCase{"InnerQuoteHasNoMeaning", " ", "a\"b c", "a\"b", "c"},
        ExtractCase{"QuoteNotFollowedByDelimiterStays", " ", "\"a\"b c\" d", "a\"b c", "d"},
        ExtractCase{"LoneQuote", " ", "\"", "", ""},
        ExtractCase{"BlanksStayInField", ",", " a , b", " a ", " b"},
        ExtractCase{"AddressBeforeColon", ":", "192.168.1.20:50000]", "192.168.1.20", "50000]"},
        ExtractCase{"EmptyDelimiter", "", "whole text", "whole text", ""},
        ExtractCase{"EmptyDelimiterQuotedPart", "", "\"a b\"rest", "a b", "rest"},
        ExtractCase{"QuoteCommaOnClosingQuoteOnly", "\",", "abc\"", "abc", ""},
        ExtractCase{"MultiCharacterDelimiter", "] -", "[Input] - connected", "[Input", " connected"},
        ExtractCase{"DelimiterAtStart", "Server[", "Server[3]", "", "3]"},
        ExtractCase{"CaseSensitive", "X", "axbXc", "axb", "c"}),
    [](const testing::TestParamInfo<ExtractCase>& caseInfo) { return std::string(caseInfo.param.name); });

// One call of a walk; each call may use its own delimiter, as the address walk switches from ':'
// to ']' and then reads an empty text to empty results.
struct WalkStep {
    std::string delimiter;
    std::string field;
    std::string rest;
};

// Repeated calls on one text walk its fields from left to right.
TEST(ExtractFieldWalk, WalksFieldsLeftToRight)
{
    const std::vector<std::pair<std::string, std::vector<WalkStep>>> walks = {
        {"a  b", {{" ", "a", " b"}, {" ", "", "b"}, {" ", "b", ""}, {" ", "", ""}}},
        {"10.0.0.7:50000]", {{":", "10.0.0.7", "50000]"}, {"]", "50000", ""}, {"]", "", ""}}},
        {"\"x y\" z \"w\"", {{" ", "x y", "z \"w\""}, {" ", "z", "\"w\""}, {" ", "w", ""}}},
    };
    for (const auto& [start, steps] : walks) {
        std::string text = start;
        std::string field;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "text \"" << start << "\", call " << i + 1);
            qel::ExtractField(steps[i].delimiter, text, field);
            EXPECT_EQ(field, steps[i].field);
            EXPECT_EQ(text, steps[i].rest);
        }
    }
}

}  // namespace
