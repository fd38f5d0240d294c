// The report parser: each kind of line, in the order of recognition, with the
// edge cases of its fields.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "console/core/Report.h"
#include "tests/console/core/FakePlatform.h"

namespace qel::console::test {
namespace {

struct LineCase {
    const char* line;
    const char* report;
};

void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.line;
}

class ReportTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReportTest, LineBecomesItsReport)
{
    EXPECT_EQ(Describe(ParseReport(GetParam().line)), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReportTest,
    ::testing::Values(
        LineCase{"SOURCE:ops]", "none"},
        LineCase{"", "none"},
        // Row 1; the beginning only counts.
        LineCase{"[Service Settings Reloaded]", "reloaded"},
        LineCase{"[Service Settings Reloaded] and more", "reloaded"},
        // Row 2: the first "]" only is removed, then the code is trimmed.
        LineCase{"[SOURCE:ops]", "code <ops>"},
        LineCase{"[SOURCE: a]b] ", "code <ab]>"},
        LineCase{"[SOURCE:Set email]", "code <Set email>"},
        LineCase{"[SOURCE:", "code <>"},
        // Rows 3 and 4.
        LineCase{"[InputClient Set to:10.0.0.5:50000]", "setting InputClient <10.0.0.5> <50000>"},
        LineCase{"[InputClient Set to:", "setting InputClient <> <>"},
        LineCase{"[InputClient Receiving from 10.0.0.5:50000]", "status InputClient working"},
        LineCase{"[InputClient Receiving from - 10.0.0.5:50000]", "status InputClient working"},
        LineCase{"[InputClient Closed and Disabled.]", "status InputClient disabled"},
        LineCase{"[InputClient Disabled.]", "status InputClient other"},
        // Rows 5 and 6: the port ends at the bracket or the first blank.
        LineCase{"[InputServer Set to:0.0.0.0:50001 - 0 connections.]", "setting InputServer <0.0.0.0> <50001>"},
        LineCase{"[InputServer Set to:0.0.0.0:50001]", "setting InputServer <0.0.0.0> <50001>"},
        LineCase{"[InputServer Listening - 0.0.0.0:50001 - 1 connections.]", "status InputServer working"},
        LineCase{"[InputServer Closed.]", "status InputServer disabled"},
        LineCase{"[InputServer Disabled.]", "status InputServer disabled"},
        LineCase{"[InputServer[0] - 10.0.0.9:3301]", "status InputServer other"},
        // Rows 7 and 8.
        LineCase{"[OutputClient Set to:live.example:51000]", "setting OutputClient <live.example> <51000>"},
        LineCase{"[OutputClient Sending to live.example:51000]", "status OutputClient working"},
        LineCase{"[OutputClient Closed and Disabled.]", "status OutputClient disabled"},
        // Rows 9 and 10; without the blank a line is not the server's own.
        LineCase{"[OutputServer Set to:0.0.0.0:45001]", "setting OutputServer <0.0.0.0> <45001>"},
        LineCase{"[OutputServer Set to:0.0.0.0:45001 - 2 connections.]", "setting OutputServer <0.0.0.0> <45001>"},
        LineCase{"[OutputServer Listening - 0.0.0.0:45001 - 0 connections.]", "status OutputServer working"},
        LineCase{"[OutputServer Disabled.]", "status OutputServer disabled"},
        LineCase{"[OutputServer[1] - 10.0.0.9:3301]", "other"},
        // Row 11: four beginnings only; other CommandSocket lines are row 15.
        LineCase{"[CommandSocket Listening - localhost:45000 - 1 connections.]", "status CommandSocket other"},
        LineCase{"[CommandSocket Closed.]", "status CommandSocket other"},
        LineCase{"[CommandSocket Set to:localhost:45000]", "status CommandSocket other"},
        LineCase{"[CommandSocket[0] - 127.0.0.1:3301]", "status CommandSocket other"},
        LineCase{"[CommandSocket Opened.]", "other"},
        // Rows 12 and 13: on when the line says TRUE.
        LineCase{"[ActivityLog Set to: TRUE]", "switch labActivityLog on"},
        LineCase{"[InputLog Set to: FALSE]", "switch labInputLog off"},
        // Row 14: the index, -1 when not a number.
        LineCase{"[Server[2] - 10.0.0.7:50000]", "server 2 <10.0.0.7> <50000>"},
        LineCase{"[Server[x] - 10.0.0.7:50000]", "server -1 <10.0.0.7> <50000>"},
        LineCase{"[Server[999999999999] - 10.0.0.7:50000]", "server -1 <10.0.0.7> <50000>"},
        LineCase{"[Server[1] - [Server[:]]", "server 1 <[Server[> <>"},
        // Row 15, the refresh switch among them.
        LineCase{"[RefreshRequest Enabled.", "switch ckRequestRefresh on"},
        LineCase{"[RefreshRequest Disabled.", "switch ckRequestRefresh off"},
        LineCase{"[UNKNOWN Command: $FOO]", "other"},
        LineCase{"[", "other"}));

// No beginning of one item's lines begins another item's, so the order of
// the item rows only matters within an item.
TEST(ItemTableTest, ItemReportNamesDoNotBeginEachOther)
{
    for (const ItemRow& a : kItems) {
        for (const ItemRow& b : kItems) {
            if (&a == &b)
                continue;
            EXPECT_NE(std::string(a.reportName).rfind(b.reportName, 0), 0u) << a.reportName;
        }
    }
}

}  // namespace
}  // namespace qel::console::test
