#include "platform/net/LineBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace qel::net {
namespace {

struct FramingCase {
    const char* name;
    std::vector<std::string> reads;
    std::string lineEnd;
    std::size_t limit;
    std::vector<std::string> lines;
    std::string rest;
    std::size_t dropped = 0;  // over-long lines
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class LineBufferFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineBufferFraming, CutsReadsIntoLinesByteForByte)
{
    const FramingCase& c = GetParam();
    LineBuffer buffer;
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    for (const std::string& read : c.reads) {
        auto room = buffer.Prepare(read.size());
        ASSERT_GE(room.size(), read.size());
        std::memcpy(room.data(), read.data(), read.size());
        buffer.Commit(read.size());
        std::string_view line;
        while (buffer.NextLine(c.lineEnd, c.limit, line)) lines.emplace_back(line);
        dropped += buffer.TakeDropped();
        // What waits for its line end stays below the limit and a line end.
        EXPECT_LT(buffer.Pending(), c.limit + c.lineEnd.size());
    }
    std::string rest;
    std::string_view piece;
    while (!buffer.Dropping() && buffer.NextPiece(c.limit, piece)) rest += piece;

    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(dropped, c.dropped);
}

std::vector<std::string> OneByteAtATime(const std::string& text)
{
    std::vector<std::string> reads;
    for (char ch : text) reads.emplace_back(1, ch);
    return reads;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineBufferFraming,
    ::testing::Values(
        FramingCase{"WholeLines", {"a\r\nbb\r\n\r\n"}, "\r\n", 64, {"a\r\n", "bb\r\n", "\r\n"}, ""},
        FramingCase{"ByteByByte", OneByteAtATime("ab\r\ncd\r\n"), "\r\n", 64, {"ab\r\n", "cd\r\n"}, ""},
        FramingCase{"CrAndLfInSeparateReads", {"ab\r", "\ncd\r", "\n"}, "\r\n", 64, {"ab\r\n", "cd\r\n"}, ""},
        FramingCase{"LoneCrIsText", {"a\rb\r\n"}, "\r\n", 64, {"a\rb\r\n"}, ""},
        // A line longer than the limit is dropped whole, never handed out in part.
        FramingCase{"LongLineDropped", {"abcdefghij\r\nk\r\n"}, "\r\n", 4, {"k\r\n"}, "", 1},
        FramingCase{"LongLineByteByByte", OneByteAtATime("abcdefghij\r\nk\r\n"), "\r\n", 4, {"k\r\n"}, "", 1},
        FramingCase{"LongLineEndsAcrossReads", {"$TOGGLE", "REFRESH and more", "\r", "\n$C\r\n"}, "\r\n", 4,
                    {"$C\r\n"}, "", 1},
        FramingCase{"TextOfExactlyTheLimit", {"abcd\r", "\n"}, "\r\n", 4, {"abcd\r\n"}, ""},
        FramingCase{"LongLineWithoutEnd", {"abcdefghij"}, "\r\n", 4, {}, "", 1},
        FramingCase{"PartialLastLine", {"xy\r\nzz"}, "\r\n", 64, {"xy\r\n"}, "zz"},
        FramingCase{"OtherLineEnd", {"a\nb", "\n"}, "\n", 64, {"a\n", "b\n"}, ""}),
    [](const auto& c) { return std::string(c.param.name); });

void Put(LineBuffer& buffer, const std::string& read)
{
    auto room = buffer.Prepare(read.size());
    std::memcpy(room.data(), read.data(), read.size());
    buffer.Commit(read.size());
}

TEST(LineBuffer, KeepsItsSizeBoundedWhenNoLineEndComes)
{
    LineBuffer buffer;
    std::string_view line;
    for (int i = 0; i < 1000; ++i) {
        auto room = buffer.Prepare(1024);
        std::memset(room.data(), 'x', 1024);
        buffer.Commit(1024);
        ASSERT_FALSE(buffer.NextLine("\r\n", 4096, line));
        ASSERT_LT(buffer.Prepare(1024).size(), 4096u + 2 * 1024);
    }
    EXPECT_EQ(buffer.TakeDropped(), 1u);
    // The end of the long line ends the dropping; the next line is whole.
    Put(buffer, "\r\nnext\r\n");
    ASSERT_TRUE(buffer.NextLine("\r\n", 4096, line));
    EXPECT_EQ(line, "next\r\n");
}

TEST(LineBuffer, TakeLinesHandsOverEveryCompleteLineAtOnce)
{
    LineBuffer buffer;
    Put(buffer, "a\r\nbb\r\nccc\r\ndd");
    EXPECT_EQ(buffer.TakeLines("\r\n", 64), "a\r\nbb\r\nccc\r\n");
    EXPECT_EQ(buffer.TakeLines("\r\n", 64), "");
    EXPECT_EQ(buffer.Pending(), 2u);
    Put(buffer, "\r\n");
    EXPECT_EQ(buffer.TakeLines("\r\n", 64), "dd\r\n");
}

TEST(LineBuffer, TakeLinesStopsBeforeALineLongerThanTheLimit)
{
    LineBuffer buffer;
    Put(buffer, "ab\r\ncd\r\nefghij\r\nklmnopq\r\nr\r\n");
    EXPECT_EQ(buffer.TakeLines("\r\n", 6), "ab\r\ncd\r\nefghij\r\n");
    // The next line is too long: it is left for NextLine to drop.
    EXPECT_EQ(buffer.TakeLines("\r\n", 6), "");
    std::string_view line;
    ASSERT_TRUE(buffer.NextLine("\r\n", 6, line));
    EXPECT_EQ(line, "r\r\n");
    EXPECT_EQ(buffer.TakeDropped(), 1u);
}

TEST(LineBuffer, TakeLinesTakesFarMoreThanTheLimitOfShortLines)
{
    LineBuffer buffer;
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\r\n";
    Put(buffer, lines + "part");
    EXPECT_EQ(buffer.TakeLines("\r\n", 64), lines);
    EXPECT_EQ(buffer.Pending(), 4u);
}

}  // namespace
TEST(LineBuffer, TakeLinesCutsALineEndThatOverlapsItselfWhereNextLineWould)
{
    LineBuffer buffer;
    Put(buffer, "\r\r\n\r\r\r\nab\r");
    std::string_view line;
    ASSERT_TRUE(buffer.NextLine("\r\r", 16, line));
    EXPECT_EQ(line, "\r\r");
    EXPECT_EQ(buffer.TakeLines("\r\r", 16), "\n\r\r");
    EXPECT_EQ(buffer.Pending(), 5u);
}

}  // namespace qel::net
