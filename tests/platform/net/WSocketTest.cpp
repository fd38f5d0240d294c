/*
 * Exercises TWSocket, an event-loop client socket, against RawSocket peers from the test support
 * code, checking each observable step in order. The ClientTest fixture wires the client's
 * callbacks to push text entries into events and delivered lines into lines, so a test can compare
 * the exact sequence of state changes, session reports and deliveries. Tests drive the EventLoop
 * with RunUntil, RunFor or Poll, and callbacks fire only while the loop runs. Parameterised suites
 * cover bad port strings, UTF-8 line checking and three ways a handler exception is handled, and a
 * last test destroys sockets with operations in flight.
 */
#include "platform/net/WSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/platform/net/NetTestSupport.h"

namespace qel::net {
namespace {

using test::RawSocket;
using test::RunUntil;
using namespace std::chrono_literals;

// A client socket with every event recorded, in order.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Line mode is on in this fixture so OnDataAvailable fires once per complete line;
        // NonLineModeDeliversEachChunk turns it off before connecting.
        client.LineMode = true;
        // Only the new state is recorded, as "state " plus SocketStateName, so expected sequences
        // read like "state wsConnecting".
        client.OnChangeState = [this](TWSocketBase&, TSocketState, TSocketState to) {
            events.push_back(std::string("state ") + SocketStateName(to));
        };
        client.OnSessionConnected = [this](TWSocket&, int error) {
            events.push_back(error == 0 ? "connected" : "connect failed");
        };
        client.OnSessionClosed = [this](TWSocket&, int error) {
            events.push_back(error == 0 ? "closed" : "closed with error");
        };
        // ReceivedLine is read inside the handler; each entry in lines is one delivered line with
        // its line end, as the expected vectors show.
        client.OnDataAvailable = [this](TWSocket& s, int) { lines.emplace_back(s.ReceivedLine()); };
    }

    // Connects the client to a fresh raw listener and accepts the connection.
    void ConnectToPeer(const std::string& addr = "127.0.0.1")
    {
        // Address and port are set while closed; Connect works asynchronously, so the loop has to
        // run before the state reaches wsConnected.
        client.SetAddr(addr);
        client.SetPort(listener.Port());
        client.Connect();
        // Both conditions are needed: the client must see the connection and the raw listener must
        // have accepted it into peer, otherwise peer.Write has no socket to write to.
        ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsConnected && listener.Accept(peer); }));
        // Clearing here means tests compare only what happens after the connection is up, without
        // the connecting and connected entries.
        events.clear();
    }

    // Members are built in declaration order, so the loop exists before client, which is
    // constructed with it.
    EventLoop loop;
    TWSocket client{loop, "Client"};
    // Listen picks the port; Port() returns it as a string, which SetPort takes directly.
    RawSocket listener = RawSocket::Listen();
    RawSocket peer;
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

TEST(ParsePort, AcceptsTrimmedNumbersInRange)
{
    // Blanks around the number are trimmed; 1 and 65535 are the accepted bounds.
    EXPECT_EQ(ParsePort(" 50000 "), 50000);
    EXPECT_EQ(ParsePort("1"), 1);
    EXPECT_EQ(ParsePort("65535"), 65535);
    // TrimBlanks strips tabs, spaces, CR and LF from both ends.
    EXPECT_EQ(TrimBlanks("\t 127.0.0.1\r\n"), "127.0.0.1");
}

// Each parameter is a port string ParsePort must refuse: empty, blanks only, letters, above 65535,
// zero, negative, trailing letters and a twelve-digit number.
class BadPort : public ::testing::TestWithParam<const char*> {};

TEST_P(BadPort, IsRefusedAtOnce)
{
    EXPECT_THROW(ParsePort(GetParam()), ESocketException);

    EventLoop loop;
    TWSocket socket(loop, "Probe");
    int stateChanges = 0;
    socket.OnChangeState = [&](TWSocketBase&, TSocketState, TSocketState) { ++stateChanges; };
    socket.SetAddr("127.0.0.1");
    // SetPort does not throw on the bad string here; Connect is where it is refused.
    socket.SetPort(GetParam());
    EXPECT_THROW(socket.Connect(), ESocketException);

    int errors = 0;
    // Once OnError is set, the same failure goes to the handler instead of throwing: one call,
    // LastError naming the socket "Probe", state still wsClosed and no state change at all.
    socket.OnError = [&](TWSocketBase&) { ++errors; };
    socket.Connect();
    EXPECT_EQ(errors, 1);
    EXPECT_NE(socket.LastError().find("Probe"), std::string::npos);
    EXPECT_EQ(socket.State(), wsClosed);
    EXPECT_EQ(stateChanges, 0);
}

INSTANTIATE_TEST_SUITE_P(Strings, BadPort, ::testing::Values("", "  ", "abc", "70000", "0", "-1", "12a", "999999999999"));

TEST_F(ClientTest, EmptyAddressIsRefusedAtOnce)
{
    // The port is valid but no address was set, so Connect throws without leaving wsClosed.
    client.SetPort("50000");
    EXPECT_THROW(client.Connect(), ESocketException);
    EXPECT_EQ(client.State(), wsClosed);
}

TEST_F(ClientTest, AddressAndPortChangeOnlyWhileClosed)
{
    ConnectToPeer();
    // Values are trimmed before comparison, so the same address or port with blanks is accepted
    // while connected; a different one throws.
    client.SetAddr(" 127.0.0.1 ");  // the same value, trimmed: accepted
    client.SetPort(listener.Port() + "\t");
    EXPECT_THROW(client.SetAddr("127.0.0.2"), ESocketException);
    EXPECT_THROW(client.SetPort("1"), ESocketException);
    EXPECT_EQ(client.Addr(), "127.0.0.1");

    int errors = 0;
    // With OnError set, a refused SetPort reports once and keeps the old port instead of throwing.
    client.OnError = [&](TWSocketBase&) { ++errors; };
    client.SetPort("1");
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(client.Port(), listener.Port());

    // After Close both setters accept new values again, trimmed.
    client.Close();
    client.SetAddr(" localhost ");
    client.SetPort("1");
    EXPECT_EQ(client.Addr(), "localhost");
    EXPECT_EQ(client.Port(), "1");
}

TEST_F(ClientTest, ConnectsByNameAndKnowsItsPeer)
{
    // Before any connection GetPeerAddr returns the text "error" rather than throwing.
    EXPECT_EQ(client.GetPeerAddr(), "error");
    client.SetAddr("localhost");
    client.SetPort(listener.Port());
    client.Connect();
    // Connecting by name enters wsConnecting at once, and a second Connect in that state throws.
    EXPECT_EQ(client.State(), wsConnecting);
    EXPECT_THROW(client.Connect(), ESocketException);
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsConnected; }));
    // The wsConnected state change comes before the OnSessionConnected report.
    EXPECT_EQ(events, (std::vector<std::string>{"state wsConnecting", "state wsConnected", "connected"}));
    EXPECT_EQ(client.GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(client.GetPeerPort(), listener.Port());
}

TEST_F(ClientTest, RefusedConnectReportsFailureThenClosed)
{
    // Closing the listener frees its port so the connect is refused.
    const std::string freePort = listener.Port();
    listener.Close();
    client.SetAddr("127.0.0.1");
    client.SetPort(freePort);
    client.Connect();
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsClosed; }));
    // A failed connect reports through OnSessionConnected with an error, then moves to wsClosed
    // with no OnSessionClosed entry.
    EXPECT_EQ(events, (std::vector<std::string>{"state wsConnecting", "connect failed", "state wsClosed"}));
    EXPECT_NE(client.LastError().find("refused"), std::string::npos) << client.LastError();
}

TEST_F(ClientTest, CloseWhileConnectingIsNoFailure)
{
    client.SetAddr("localhost");
    client.SetPort(listener.Port());
    client.Connect();
    // Close comes right after Connect, before the loop runs; 50 ms of loop then show neither
    // "connect failed" nor "closed", only the two state changes.
    client.Close();
    loop.RunFor(50ms);
    EXPECT_EQ(events, (std::vector<std::string>{"state wsConnecting", "state wsClosed"}));
}

TEST_F(ClientTest, FramesLinesAcrossSplitReads)
{
    ConnectToPeer();
    // Each piece is a separate write with loop time between, so reads can split a line and its CR
    // LF; "a","b","\r","\n" make one line "ab\r\n", and "cd\r","\nef","\r\n" make "cd\r\n" then
    // "ef\r\n".
    for (const char* bytes : {"a", "b", "\r", "\n", "cd\r", "\nef", "\r\n"}) {
        peer.Write(bytes);
        loop.RunFor(5ms);
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return lines.size() == 3; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"ab\r\n", "cd\r\n", "ef\r\n"}));
}

TEST_F(ClientTest, DropsALongLineWholeAndSaysSo)
{
    // With a limit of 8 bytes, "$TOGGLE" (7 bytes) fits, the next write passes the limit, and the
    // whole line up to its CR LF is thrown away.
    client.LineLimit = 8;
    std::vector<std::pair<TLineDrop, std::size_t>> drops;
    client.OnLineDropped = [&](TWSocket&, TLineDrop why, std::size_t bytes) { drops.emplace_back(why, bytes); };
    ConnectToPeer();
    // The long line comes in several writes; no piece of it is ever delivered.
    for (const char* bytes : {"$TOGGLE", "REFRESH $SAVE ", "more\r", "\nshort\r\n"}) {
        peer.Write(bytes);
        loop.RunFor(5ms);
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"short\r\n"}));
    // One drop with reason TooLong and a count of 8, the limit rather than the line's full length;
    // the following "short" line is delivered normally.
    EXPECT_EQ(drops, (std::vector<std::pair<TLineDrop, std::size_t>>{{TLineDrop::TooLong, 8}}));
}

TEST_F(ClientTest, DropsAnUnfinishedLastLineAtTheClose)
{
    std::vector<std::pair<TLineDrop, std::size_t>> drops;
    client.OnLineDropped = [&](TWSocket&, TLineDrop why, std::size_t bytes) { drops.emplace_back(why, bytes); };
    ConnectToPeer();
    // The handler is swapped after connecting, and uses ReceiveStr instead of ReceivedLine.
    client.OnDataAvailable = [this](TWSocket& s, int) { events.push_back("line " + s.ReceiveStr()); };
    peer.Write("one\r\ntwo");
    peer.Close();
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsClosed; }));
    // "one\r\n" is delivered, then the peer closes; the leftover "two" has no line end and is not
    // delivered.
    EXPECT_EQ(events, (std::vector<std::string>{"line one\r\n", "state wsClosed", "closed"}));
    // The Unfinished drop counts the 3 bytes of "two".
    EXPECT_EQ(drops, (std::vector<std::pair<TLineDrop, std::size_t>>{{TLineDrop::Unfinished, 3}}));
}

TEST_F(ClientTest, OnDataReceivedSeesEachReadFirstAndCanKeepAllOfItFromDelivery)
{
    std::vector<std::string> reads;
    // OnDataReceived gets each read's pending bytes before any line is split out; closing from it
    // stops delivery of every line in that read.
    client.OnDataReceived = [&](TWSocket& s, std::string_view pending) {
        reads.emplace_back(pending);
        if (pending.find("stop") != std::string_view::npos) s.Close();
    };
    ConnectToPeer();
    peer.Write("a\r\nb");
    ASSERT_TRUE(RunUntil(loop, [&] { return lines.size() == 1; }));
    // The unfinished line comes first in the next read's view.
    peer.Write("c\r\nd\r\nstop");
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsClosed; }));
    // The second view starts with the held "b": "bc\r\nd\r\nstop". The handler closed on "stop",
    // so neither "bc\r\n" nor "d\r\n" is delivered.
    EXPECT_EQ(reads, (std::vector<std::string>{"a\r\nb", "bc\r\nd\r\nstop"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r\n"}));
}

// A read holding a byte outside the allowed set closes the connection
// before any line of it is delivered, lines in front of that byte included.
TEST_F(ClientTest, AByteOutsideLineTextClosesBeforeAnyLineOfItsReadIsDelivered)
{
    // The allowed set is printable ASCII 32 through 126 plus CR and LF; any other byte is refused.
    auto text = std::make_shared<TLineText>();
    for (int b = 32; b < 127; ++b) text->Bytes[static_cast<std::size_t>(b)] = true;
    text->Bytes['\r'] = text->Bytes['\n'] = true;
    client.LineText = text;
    std::vector<int> refused;
    client.OnByteRefused = [&](TWSocket&, unsigned char byte) { refused.push_back(byte); };
    ConnectToPeer();
    // "half" is left waiting for its line end when the next read arrives.
    peer.Write("ok\r\nhalf");
    ASSERT_TRUE(RunUntil(loop, [&] { return lines.size() == 1; }));
    // This read completes the held line and carries another valid line before the byte 0x16; none
    // is delivered because the whole read is checked first.
    peer.Write(" line\r\n$SET CODE x\r\n\x16\x03\x01\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsClosed; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"ok\r\n"}));
    // One refused byte is reported, once, and LastError names it in hex.
    EXPECT_EQ(refused, (std::vector<int>{0x16}));
    EXPECT_NE(client.LastError().find("byte 0x16"), std::string::npos) << client.LastError();
}

// UTF-8 text: each piece is one read; the line passes, or the connection
// closes at the byte that cannot stand where it does.
struct Utf8Case {
    // Used as the instance name and as the printed form through PrintTo.
    const char* Name;
    // Each piece is written separately and the test waits for a read of it, so characters can be
    // split across reads.
    std::vector<std::string> Pieces;
    // Otherwise the byte value OnByteRefused must report.
    int Refused;  // -1: the line is delivered
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.Name; }

class Utf8LineText : public ClientTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8LineText, WholeCharactersPassAndTheFirstByteThatBreaksOneCloses)
{
    auto text = std::make_shared<TLineText>();
    // Allows bytes 32 through 255 except 0x7F, 0xC0, 0xC1 and anything from 0xF5 up; with Utf8
    // set, the order of lead and continuation bytes is checked as well.
    for (int b = 32; b < 256; ++b) text->Bytes[static_cast<std::size_t>(b)] = b != 0x7F && b != 0xC0 && b != 0xC1 && b < 0xF5;
    text->Bytes['\r'] = text->Bytes['\n'] = true;
    text->Utf8 = true;
    client.LineText = text;
    int reads = 0;
    // Counting reads lets the loop wait until each piece has been consumed before the next is
    // sent.
    client.OnDataReceived = [&](TWSocket&, std::string_view) { ++reads; };
    std::vector<int> refused;
    client.OnByteRefused = [&](TWSocket&, unsigned char byte) { refused.push_back(byte); };
    ConnectToPeer();
    for (const std::string& piece : GetParam().Pieces) {
        const int before = reads;
        peer.Write(piece);
        // A piece may close the connection, so waiting also ends on wsClosed.
        ASSERT_TRUE(RunUntil(loop, [&] { return reads > before || client.State() == wsClosed; }));
    }
    // The line end follows all pieces; in LineEndInsideACharacter this CR is the refused byte,
    // since it comes inside an unfinished character.
    peer.Write("\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return !lines.empty() || client.State() == wsClosed; }));
    // Passing cases expect exactly the joined pieces plus CR LF, and the connection still open.
    if (GetParam().Refused < 0) {
        std::string line;
        for (const std::string& piece : GetParam().Pieces) line += piece;
        EXPECT_EQ(lines, (std::vector<std::string>{line + "\r\n"}));
        EXPECT_EQ(client.State(), wsConnected);
    } else {
        // Refused cases deliver nothing and report exactly one byte.
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(refused, (std::vector<int>{GetParam().Refused}));
    }
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8LineText,
    ::testing::Values(Utf8Case{"TwoThreeAndFourBytes", {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF"}, -1},
                      Utf8Case{"NoBreakSpace", {"a\xC2\xA0" "b"}, -1},
                      Utf8Case{"ACharacterSplitAcrossReads", {"\xF0\x9D", "\x84", "\x9E."}, -1},
                      Utf8Case{"C1Control", {"a\xC2\x85" "b"}, 0x85},
                      Utf8Case{"C1SplitAcrossReads", {"a\xC2", "\x9B" "2J"}, 0x9B},
                      Utf8Case{"ContinuationWithoutALead", {"a\x80"}, 0x80},
                      Utf8Case{"LeadWithoutItsContinuation", {"\xE2\x82" "b"}, 'b'},
                      Utf8Case{"LineEndInsideACharacter", {"\xC3"}, '\r'},
                      Utf8Case{"Overlong", {"\xE0\x80\xAF"}, 0x80},
                      Utf8Case{"Surrogate", {"\xED\xA0\x80"}, 0xA0},
                      Utf8Case{"PastTheLastCodePoint", {"\xF4\x90\x80\x80"}, 0x90}),
    [](const ::testing::TestParamInfo<Utf8Case>& row) { return std::string(row.param.Name); });

// However many lines one read brings, other handlers get turns in between.
TEST_F(ClientTest, TheLinesOfOneReadLeaveTurnsToOtherHandlers)
{
    // The handler is replaced only after connecting, so the fixture's handler delivers nothing
    // here.
    ConnectToPeer();
    std::size_t linesWhenPostedRan = 0;
    client.OnDataAvailable = [&](TWSocket& s, int) {
        // On the first line a task is posted; it records how many lines had been delivered when it
        // got its turn.
        if (lines.empty()) loop.Post([&] { linesWhenPostedRan = lines.size(); });
        lines.emplace_back(s.ReceivedLine());
    };
    std::string many;
    // 1000 lines of "$SAVE\r\n", 7000 bytes, sent in one write.
    for (int i = 0; i < 1000; ++i) many += "$SAVE\r\n";
    peer.Write(many);
    ASSERT_TRUE(RunUntil(loop, [&] { return lines.size() == 1000; }));
    // The posted task must run after the first line and before the hundredth, so delivery yields
    // to the loop instead of handing out all lines of a read in one go.
    EXPECT_GE(linesWhenPostedRan, 1u);
    EXPECT_LT(linesWhenPostedRan, 100u);
}

TEST_F(ClientTest, TakeReceivedLinesJoinsTheCompleteLinesOfARead)
{
    ConnectToPeer();
    // TakeReceivedLines returns all complete lines of the read joined, and keeps the unfinished
    // tail.
    client.OnDataAvailable = [this](TWSocket& s, int) { lines.emplace_back(s.TakeReceivedLines()); };
    peer.Write("a\r\nbb\r\nccc\r\ndd");
    ASSERT_TRUE(RunUntil(loop, [&] { return !lines.empty(); }));
    // Extra loop time checks that no second call comes for the held "dd".
    loop.RunFor(20ms);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r\nbb\r\nccc\r\n"}));
    peer.Write("d\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return lines.size() == 2; }));
    // The held "dd" joins "d\r\n" into "ddd\r\n".
    EXPECT_EQ(lines[1], "ddd\r\n");
}

TEST_F(ClientTest, ABusyFeedArrivesWholeThroughGrowingReads)
{
    ConnectToPeer();
    std::string joined;
    client.OnDataAvailable = [&](TWSocket& s, int) { joined += s.TakeReceivedLines(); };
    std::string sent;
    // Numbered feed lines until at least 512 KiB, so a reordered or lost piece shows in the
    // comparison.
    for (int i = 0; sent.size() < 512 * 1024; ++i) sent += "$L," + std::to_string(i) + ",17,1:23.456\r\n";
    // More than the socket buffers hold when the kernel is short of memory:
    // the rest goes out as the client reads.
    std::string_view unsent = sent;
    ASSERT_TRUE(RunUntil(loop, [&] {
        // WriteSome sends what the socket takes and returns the count; the view shrinks by it on
        // each loop turn until the client has joined as many bytes as were sent, within 10
        // seconds.
        unsent.remove_prefix(peer.WriteSome(unsent));
        return joined.size() == sent.size();
    }, 10s));
    // A plain boolean check: a failure prints no copy of the two half-megabyte strings.
    EXPECT_TRUE(joined == sent);
}

TEST_F(ClientTest, HandlerThatClosesStopsFurtherLines)
{
    ConnectToPeer();
    client.OnDataAvailable = [this](TWSocket& s, int) {
        lines.emplace_back(s.ReceivedLine());
        // Closing from the handler stops the other two lines of the same read, even after 20 ms
        // more loop time.
        s.Close();
    };
    peer.Write("a\r\nb\r\nc\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsClosed; }));
    loop.RunFor(20ms);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r\n"}));
}

TEST_F(ClientTest, NonLineModeDeliversEachChunk)
{
    // Set before data arrives; each chunk is delivered as read, without waiting for a line end.
    client.LineMode = false;
    ConnectToPeer();
    peer.Write("no line end");
    ASSERT_TRUE(RunUntil(loop, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"no line end"}));
}

TEST_F(ClientTest, SendLineReachesThePeerAndSendNeedsAConnection)
{
    // Send before connecting returns -1 instead of throwing.
    EXPECT_EQ(client.Send("x"), -1);
    ConnectToPeer();
    // SendLine appends CR LF: "hello" returns 7 and "raw" 3, so the peer must drain exactly 10
    // bytes.
    EXPECT_EQ(client.SendLine("hello"), 7);
    EXPECT_EQ(client.Send("raw"), 3);
    ASSERT_TRUE(RunUntil(loop, [&] { return peer.Drain() && peer.received.size() == 10; }));
    EXPECT_EQ(peer.received, "hello\r\nraw");
}

TEST_F(ClientTest, SendsLargerThanTheSocketTakesArriveWholeAndInOrder)
{
    ConnectToPeer();
    std::string sent;
    // Three 1 MiB chunks of different letters; each Send reports the full size even beyond what
    // the socket takes at once, the rest being queued.
    for (char c : {'a', 'b', 'c'}) {
        const std::string chunk(1024 * 1024, c);
        ASSERT_EQ(client.Send(chunk), static_cast<int>(chunk.size()));
        sent += chunk;
    }
    ASSERT_EQ(client.SendLine("end"), 5);
    sent += "end\r\n";
    // 3 MiB plus "end\r\n" must arrive in order within 10 seconds; the >= lets surplus bytes show
    // as a mismatch.
    ASSERT_TRUE(RunUntil(loop, [&] { return peer.Drain() && peer.received.size() >= sent.size(); }, 10s));
    EXPECT_TRUE(peer.received == sent);
}

TEST_F(ClientTest, PeerThatNeverReadsIsCutOffAtTheSendLimit)
{
    RawSocket slowListener = RawSocket::Listen(4096);
    // Queued bytes may not exceed 64 KiB; once a send would pass that, Send refuses and the
    // connection is dropped.
    client.SendBufferLimit = 64 * 1024;
    client.SetAddr("127.0.0.1");
    client.SetPort(slowListener.Port());
    client.Connect();
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsConnected && slowListener.Accept(peer); }));

    const std::string chunk(8 * 1024, 'x');
    std::size_t queued = 0;
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Sends 8 KiB at a time while polling the loop, until Send returns a negative value or 10
    // seconds pass, checking the queue against the limit before each send.
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        EXPECT_LE(client.BufferedBytes(), client.SendBufferLimit);
        const int n = client.Send(chunk);
        if (n < 0)
            refused = true;
        else
            queued += static_cast<std::size_t>(n);
        loop.Poll();
    }
    ASSERT_TRUE(refused) << "still sending after " << queued << " bytes";
    // The refusal closes the client with an error report and a LastError mentioning the limit.
    EXPECT_EQ(client.State(), wsClosed);
    EXPECT_EQ(events.back(), "closed with error");
    EXPECT_NE(client.LastError().find("limit"), std::string::npos) << client.LastError();
}

TEST_F(ClientTest, CloseDelayedClosesAfterTheHandler)
{
    ConnectToPeer();
    client.OnDataAvailable = [this](TWSocket& s, int) {
        // CloseDelayed does not close at once: inside the handler the state still reads
        // wsConnected, and the close and its report follow after the handler returns.
        s.CloseDelayed();
        events.push_back(std::string("still ") + SocketStateName(s.State()));
    };
    peer.Write("x\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return client.State() == wsClosed; }));
    EXPECT_EQ(events, (std::vector<std::string>{"still wsConnected", "state wsClosed", "closed"}));
}

// One row per way a handler exception can be handled.
struct BgCase {
    const char* name;
    bool withHandler;
    bool keep;  // the handler sets canClose to false
};

void PrintTo(const BgCase& c, std::ostream* os) { *os << c.name; }

class BackgroundException : public ClientTest, public ::testing::WithParamInterface<BgCase> {};

TEST_P(BackgroundException, ReachesTheHandlerAndAbortsOnlyThisConnection)
{
    const BgCase& c = GetParam();
    std::vector<std::string> reported;
    // The application-wide handler gets the socket name as where; it is reset to nullptr at the
    // end so later tests do not report into this vector.
    SetApplicationErrorHandler([&](const std::string& where, const std::exception& e) {
        reported.push_back(where + " " + e.what());
    });
    if (c.withHandler) {
        // When set, OnBgException takes the exception first and decides through canClose whether
        // this connection is aborted.
        client.OnBgException = [&](TWSocketBase& sender, const std::exception& e, bool& canClose) {
            reported.push_back("bg " + sender.Name + " " + e.what());
            canClose = !c.keep;
        };
    }
    ConnectToPeer();
    // A second connected socket on the same loop must stay connected, so the abort reaches only
    // the failing socket.
    TWSocket other(loop, "Other");
    other.SetAddr("127.0.0.1");
    other.SetPort(listener.Port());
    other.Connect();
    RawSocket otherPeer;
    ASSERT_TRUE(RunUntil(loop, [&] { return other.State() == wsConnected && listener.Accept(otherPeer); }));

    // The throw escapes from the data handler while the loop runs.
    client.OnDataAvailable = [](TWSocket&, int) { throw std::runtime_error("boom"); };
    peer.Write("x\r\n");
    ASSERT_TRUE(RunUntil(loop, [&] { return !reported.empty(); }));
    loop.RunFor(10ms);
    SetApplicationErrorHandler(nullptr);

    // Exactly one report: "bg Client boom" from OnBgException, or "Client boom" from the
    // application handler when no socket handler is set.
    EXPECT_EQ(reported, std::vector<std::string>{c.withHandler ? "bg Client boom" : "Client boom"});
    // Closed unless the handler set canClose to false; without a handler it is closed.
    EXPECT_EQ(client.State(), c.keep ? wsConnected : wsClosed);
    EXPECT_EQ(other.State(), wsConnected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundException,
                         ::testing::Values(BgCase{"HandlerAborts", true, false}, BgCase{"HandlerKeeps", true, true},
                                           BgCase{"ApplicationHandler", false, false}),
                         [](const auto& c) { return std::string(c.param.name); });

// Every operation that can be in flight when the socket dies.
TEST(WSocketLifetime, DestroyedSocketRunsNoHandler)
{
    EventLoop loop;
    RawSocket listener = RawSocket::Listen();
    int calls = 0;
    // Each callback bumps one counter, so any handler call after destruction shows up.
    auto make = [&] {
        auto s = std::make_unique<TWSocket>(loop, "Doomed");
        s->LineMode = true;
        s->OnChangeState = [&](TWSocketBase&, TSocketState, TSocketState) { ++calls; };
        s->OnSessionConnected = [&](TWSocket&, int) { ++calls; };
        s->OnSessionClosed = [&](TWSocket&, int) { ++calls; };
        s->OnDataAvailable = [&](TWSocket&, int) { ++calls; };
        s->SetPort(listener.Port());
        return s;
    };

    std::vector<std::unique_ptr<TWSocket>> doomed;
    for (const char* addr : {"127.0.0.1", "localhost"}) {  // connecting, resolving
        auto s = make();
        s->SetAddr(addr);
        s->Connect();
        doomed.push_back(std::move(s));
    }
    auto busy = make();  // connected, with a read and a write in flight
    busy->SetAddr("127.0.0.1");
    busy->Connect();
    RawSocket peer;
    ASSERT_TRUE(RunUntil(loop, [&] { return busy->State() == wsConnected && listener.Accept(peer); }));
    // A 1 MiB queued write, a pending delayed close and an incoming line give the busy socket work
    // for each kind of handler.
    busy->Send(std::string(1 << 20, 'x'));
    busy->CloseDelayed();
    peer.Write("line\r\n");
    doomed.push_back(std::move(busy));

    // Calls during setup do not count; only what follows the clear, which destroys all three
    // sockets.
    calls = 0;
    doomed.clear();
    // 100 ms of loop time lets any leftover completions run; none may reach a handler.
    loop.RunFor(100ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qel::net
