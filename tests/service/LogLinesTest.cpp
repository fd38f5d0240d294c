// Log lines: their shapes by kind, the bound on their length and the rate
// of lines per source, with the time given by the test.

#include <gtest/gtest.h>

#include "service/LogLines.h"

namespace qel::test {
namespace {

struct ShapeCase {
    const char* Name;
    TLogKind Kind;
    std::string Text;
    std::size_t Limit;
    std::string Line;
};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.Name; }

class ShapeLogLineTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeLogLineTest, ShapesCleansAndBounds)
{
    const ShapeCase& c = GetParam();
    EXPECT_EQ(ShapeLogLine(c.Kind, c.Text, "2026-12-12 12:00:00", c.Limit), c.Line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeLogLineTest,
    ::testing::Values(
        ShapeCase{"Bare", TLogKind::Bare, "Command Socket Connected.", 1024, "Command Socket Connected."},
        ShapeCase{"Stamped", TLogKind::Stamped, "scan for data feed servers.", 1024,
                  "[2026-12-12 12:00:00] scan for data feed servers."},
        ShapeCase{"TimeAtEnd", TLogKind::TimeAtEnd, "---- [] ---- Qel_Corvane started at: ", 1024,
                  "---- [] ---- Qel_Corvane started at: 2026-12-12 12:00:00"},
        // A peer's line end cannot start a forged line of its own.
        ShapeCase{"ControlBytesShown", TLogKind::Stamped, "a\r\n[2026-12-12 12:00:01] forged\x01", 1024,
                  "[2026-12-12 12:00:00] a\\x0D\\x0A[2026-12-12 12:00:01] forged\\x01"},
        ShapeCase{"CutWithTheRestCounted", TLogKind::Stamped, "abcdefghij", 4,
                  "[2026-12-12 12:00:00] abcd ... (6 more bytes not written)"},
        ShapeCase{"TimeAtEndStaysAfterACut", TLogKind::TimeAtEnd, "abcdefghij", 4,
                  "abcd ... (6 more bytes not written)2026-12-12 12:00:00"},
        ShapeCase{"AnEscapeIsNeverCut", TLogKind::Bare, "ab\x01" "cd", 4, "ab ... (3 more bytes not written)"},
        ShapeCase{"ACharacterIsNeverCut", TLogKind::Bare, "a\xC3\xA9z", 2, "a\xC3\xA9 ... (1 more bytes not written)"},
        ShapeCase{"ExactlyAtTheLimit", TLogKind::Bare, "abcd", 4, "abcd"}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return std::string(param.param.Name); });

TEST(LogRateTest, FivePerSourceAndKindASecondTheRestCounted)
{
    using namespace std::chrono;
    TLogRate rate(5);
    const TLogRate::Clock::time_point t = TLogRate::Clock::time_point(hours(24 * 365 * 56));
    int a = 0, b = 0;
    int admitted = 0;
    for (int i = 0; i < 8; ++i) admitted += rate.Admit(&a, "connections", "InputServer", t + milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(admitted, 5);
    // Another kind of line, and another source, have rates of their own.
    EXPECT_TRUE(rate.Admit(&a, "commands", "InputServer", t));
    EXPECT_TRUE(rate.Admit(&b, "connections", "OutputServer", t));
    EXPECT_EQ(rate.TakeSummaries(),
              std::vector<std::string>({"InputServer: 3 more lines about connections not written"}));
    EXPECT_TRUE(rate.TakeSummaries().empty());
    // The next second starts afresh; so does a clock set back.
    EXPECT_TRUE(rate.Admit(&a, "connections", "InputServer", t + seconds(1)));
    for (int i = 0; i < 4; ++i) rate.Admit(&a, "connections", "InputServer", t + seconds(1));
    EXPECT_FALSE(rate.Admit(&a, "connections", "InputServer", t + seconds(1)));
    EXPECT_TRUE(rate.Admit(&a, "connections", "InputServer", t));
}

}  // namespace
}  // namespace qel::test
