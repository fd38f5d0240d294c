// The command connection's socket: line framing, the code page and the
// line limit.

#include <QTest>

#include "console/qt/LineClient.h"
#include "tests/console/qt/FakeService.h"

#include <gtest/gtest.h>

namespace qel::console::test {
namespace {

class LineClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QObject::connect(&client, &LineClient::DataAvailable, &client, [this](const QString& line) { lines << line; });
        client.SetAddr(" 127.0.0.1 ");
        client.SetPort(QString::number(service.Port()));
        client.Connect();
        ASSERT_TRUE(service.WaitForClient());
        ASSERT_TRUE(QTest::qWaitFor([this] { return client.State() == TSocketState::wsConnected; }, kWaitMs));
    }

    // Waits until count lines have arrived.
    bool Received(int count)
    {
        return QTest::qWaitFor([&] { return lines.size() >= count; }, kWaitMs);
    }

    FakeService service;
    LineClient client{nullptr};
    QStringList lines;
};

TEST_F(LineClientTest, CutsLinesAtCrLfAcrossChunks)
{
    // The line arrives in three writes with pauses between them, so the client must join chunks
    // and find a CR LF split across two of them.
    service.Send("[A");
    QTest::qWait(20);
    service.Send("B]\r");
    QTest::qWait(20);
    service.Send("\n[C\rD\nE]\r\n\r\n");

    ASSERT_TRUE(Received(3));
    // A lone CR or LF is kept inside the line, and a bare CR LF gives an empty line.
    EXPECT_EQ(lines, QStringList({"[AB]", "[C\rD\nE]", ""}));
}

TEST_F(LineClientTest, DecodesAndEncodesCodePage1252)
{
    service.Send("[\x80 caf\xe9 \x9f]\r\n");
    client.SendLine("$SET CODE caf\u00e9\u20ac\u0151");

    ASSERT_TRUE(Received(1));
    EXPECT_EQ(lines[0], QString::fromUtf8("[\u20ac caf\u00e9 \u0178]"));
    EXPECT_EQ(service.TakeLines(1).size(), 1);
    // A character with no code-page byte goes out as "?".
    EXPECT_EQ(service.Received(), QByteArray("$SET CODE caf\xe9\x80?\r\n"));
}

TEST_F(LineClientTest, DropsLinesLongerThanTheLimit)
{
    // A line of exactly kLineLimit bytes passes, and one byte more is dropped. The run of c three
    // times the limit, together with its later end "c\r\n", is dropped as a single line, so the
    // next line to arrive is "[after]".
    const QByteArray longest(LineClient::kLineLimit, 'a');
    service.Send(longest + "\r\n");
    service.Send(QByteArray(LineClient::kLineLimit + 1, 'b') + "\r\n");
    service.Send(QByteArray(3 * LineClient::kLineLimit, 'c'));
    QTest::qWait(20);
    service.Send("c\r\n[after]\r\n");

    ASSERT_TRUE(Received(2));
    EXPECT_EQ(lines, QStringList({QString(longest), "[after]"}));
}

TEST_F(LineClientTest, AddressAndPortChangeOnlyWhileClosed)
{
    // A port change while connected is ignored.
    client.SetPort("1");
    EXPECT_EQ(client.Port(), QString::number(service.Port()));
    EXPECT_EQ(client.Addr(), "127.0.0.1");

    service.DropClient();
    ASSERT_TRUE(QTest::qWaitFor([this] { return client.State() == TSocketState::wsClosed; }, kWaitMs));
    // Once closed, the port is taken, trimmed.
    client.SetPort(" 45000 ");
    EXPECT_EQ(client.Port(), "45000");
}

}  // namespace
}  // namespace qel::console::test
