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
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class LineBufferFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineBufferFraming, CutsReadsIntoLinesByteForByte)
{
    const FramingCase& c = GetParam();
    LineBuffer buffer;
    std::vector<std::string> lines;
    std::string input;
    for (const std::string& read : c.reads) {
        input += read;
        auto room = buffer.Prepare(read.size());
        ASSERT_GE(room.size(), read.size());
        std::memcpy(room.data(), read.data(), read.size());
        buffer.Commit(read.size());
        std::string_view line;
        while (buffer.NextLine(c.lineEnd, c.limit, line)) lines.emplace_back(line);
        // What waits for its line end stays below one piece and a line end.
        EXPECT_LT(buffer.Pending(), c.limit + c.lineEnd.size());
    }
    std::string rest;
    std::string_view piece;
    while (buffer.NextPiece(c.limit, piece)) rest += piece;

    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(rest, c.rest);
    std::string joined;
    for (const auto& line : lines) joined += line;
    EXPECT_EQ(joined + rest, input);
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
        FramingCase{"LongLineInPieces", {"abcdefghij\r\nk\r\n"}, "\r\n", 4, {"abcd", "efgh", "ij\r\n", "k\r\n"}, ""},
        FramingCase{"LongLineByteByByte", OneByteAtATime("abcdefghij\r\n"), "\r\n", 4, {"abcd", "efgh", "ij\r\n"}, ""},
        FramingCase{"TextOfExactlyTheLimit", {"abcd\r", "\n"}, "\r\n", 4, {"abcd\r\n"}, ""},
        FramingCase{"LongLineWithoutEnd", {"abcdefghij"}, "\r\n", 4, {"abcd", "efgh"}, "ij"},
        FramingCase{"PartialLastLine", {"xy\r\nzz"}, "\r\n", 64, {"xy\r\n"}, "zz"},
        FramingCase{"OtherLineEnd", {"a\nb", "\n"}, "\n", 64, {"a\n", "b\n"}, ""}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(LineBuffer, KeepsItsSizeBoundedWhenNoLineEndComes)
{
    LineBuffer buffer;
    std::size_t delivered = 0;
    for (int i = 0; i < 1000; ++i) {
        auto room = buffer.Prepare(1024);
        std::memset(room.data(), 'x', 1024);
        buffer.Commit(1024);
        std::string_view line;
        while (buffer.NextLine("\r\n", 4096, line)) delivered += line.size();
        ASSERT_LT(buffer.Prepare(1024).size(), 4096u + 2 * 1024);
    }
    EXPECT_EQ(delivered + buffer.Pending(), 1000u * 1024);
}

void Put(LineBuffer& buffer, const std::string& read)
{
    auto room = buffer.Prepare(read.size());
    std::memcpy(room.data(), read.data(), read.size());
    buffer.Commit(read.size());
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
    // The next line is too long: it is left for NextLine to cut in pieces.
    EXPECT_EQ(buffer.TakeLines("\r\n", 6), "");
    std::string_view piece;
    ASSERT_TRUE(buffer.NextLine("\r\n", 6, piece));
    EXPECT_EQ(piece, "klmnop");
    ASSERT_TRUE(buffer.NextLine("\r\n", 6, piece));
    EXPECT_EQ(piece, "q\r\n");
    EXPECT_EQ(buffer.TakeLines("\r\n", 6), "r\r\n");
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
