// The command set over a real command connection: every keyword, the prefix
// traps, and the effects that later reports and the registry show.

#include <deque>
#include <optional>

#include "platform/registry/Registry.h"
#include "tests/service/CorvaneFixture.h"
#include "tests/support/LineClient.h"

namespace qel::test {
namespace {

// Runs the service module against two loopback peers, Feed on the input side and Upstream on the
// output side, with a registry pointing the module at their ports; SetUp waits until the input
// client has connected, so each test starts with the feed session up.
class CommandsTest : public CorvaneFixture {
protected:
    void SetUp() override
    {
        WriteRegistry(LoopbackValues(Feed.Port(), Upstream.Port()));
        Start();
        ASSERT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
    }
    // {FEED} and {UP} stand for the peers' ports.
    std::string Expand(std::string text) const
    {
        for (auto [key, value] : {std::pair{std::string("{FEED}"), Feed.Port()}, {"{UP}", Upstream.Port()}})
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        return text;
    }
    std::string Stored(const std::string& name) const
    {
        // Reads through a separate TRegistry on the fixture's registry file, so it shows what the
        // module saved to disk rather than what it holds in memory.
        reg::TRegistry registry(RegistryPath());
        registry.OpenKey(svc::ServiceKey("QelCorvane"), false);
        return registry.ReadString(name);
    }

    // Sends one line down the upstream connection (made first if need be)
    // and collects the replies that come back on it.
    std::vector<std::string> UpstreamCommand(const std::string& line, std::size_t expected)
    {
        // With no upstream connection yet, HealthCheck makes the module connect, and waiting for
        // its first line (the $REGISTER) ensures the session is up before the command is sent.
        if (Upstream.Connected() == 0) {
            Module->HealthCheck();
            EXPECT_TRUE(PumpUntil([&] { return !Upstream.Lines.empty(); }));
        }
        // Lines already received, such as the $REGISTER, are not counted as replies.
        const std::size_t before = Upstream.Lines.size();
        Upstream.Send(line + "\r\n");
        // The wait's result is not checked; the extra 20 ms lets any reply beyond the expected
        // count arrive too, so the size check in the test catches it.
        PumpUntil([&] { return Upstream.Lines.size() >= before + expected; }, std::chrono::seconds(2));
        Pump(std::chrono::milliseconds(20));
        std::vector<std::string> replies;
        for (std::size_t i = before; i < Upstream.Lines.size(); ++i)
            replies.push_back(Upstream.Lines[i].substr(0, Upstream.Lines[i].size() - 2));
        return replies;
    }

    Peer Feed{Loop, "Feed"};
    Peer Upstream{Loop, "Upstream"};
};

// True when a line holds a byte that the command port closes a client for.
bool HoldsControlBytes(std::string_view line)
{
    // Tab is not counted: "$SET CODE a\tb" goes through the command port and gets an ERROR reply,
    // while "$NO\x01SUCH..." counts and is sent by the upstream peer.
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 32 && c != '\t') return true;
    return false;
}

struct ReplyCase {
    const char* Line;
    std::vector<const char*> Replies;  // a reply ending in '*' is matched as a prefix
};

class CommandRepliesTest : public CommandsTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CommandRepliesTest, AnswersWordForWord)
{
    const ReplyCase& c = GetParam();
    // Control bytes close a command-port client unanswered; the upstream
    // server is still answered, the bytes shown escaped.
    const std::vector<std::string> replies = HoldsControlBytes(c.Line)
                                                 ? UpstreamCommand(Expand(c.Line), c.Replies.size())
                                                 : Command(Expand(c.Line), c.Replies.size());
    ASSERT_EQ(replies.size(), c.Replies.size()) << c.Line;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        std::string expected = Expand(c.Replies[i]);
        // The trailing '*' is dropped and the rest compared as a prefix, so "[ERROR:*" accepts any
        // reply starting with "[ERROR:".
        if (expected.ends_with('*'))
            EXPECT_EQ(replies[i].substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << c.Line;
        else
            EXPECT_EQ(replies[i], expected) << c.Line;
    }
}

// An empty reply list means no line back within the wait. "$SET INPUTX" gets the same reply as
// "$SET INPUT", "$STATUS and more" still gives the five status lines, lower-case "$status" is
// unknown, blanks around "$CODE" are ignored, and "$SET OUTPUT" alone is unknown while "$SET
// INPUT" alone is not; in $STATUS the InputClient line is second and the OutputClient line fourth,
// which the tests below read with at(1) and at(3).
INSTANTIATE_TEST_SUITE_P(
    EveryKeyword, CommandRepliesTest,
    ::testing::Values(
        ReplyCase{"$RELOAD", {"[Service Settings Reloaded]"}}, ReplyCase{"$TIME", {}},
        ReplyCase{"$CODE", {"[SOURCE:Set email]"}}, ReplyCase{" \t$CODE  \t", {"[SOURCE:Set email]"}},
        ReplyCase{"$SET INPUTSERVER 127.0.0.1 -1", {"[InputServer Set to:127.0.0.1:-1]"}},
        ReplyCase{"$SET CODE  ops@example.org ", {"[SOURCE:ops@example.org]"}},
        ReplyCase{"$SET CODE Set email", {"[SOURCE:Set email]"}}, ReplyCase{"$SET CODE", {"[SOURCE:]"}},
        ReplyCase{"$SET INPUT 127.0.0.1", {"[InputClient Set to:127.0.0.1:{FEED}]"}},
        ReplyCase{"$SET INPUT", {"[InputClient Set to:127.0.0.1:{FEED}]"}},
        ReplyCase{"$SET INPUTX", {"[InputClient Set to:127.0.0.1:{FEED}]"}},
        ReplyCase{"$SET INPUT \"127.0.0.1\" {FEED}", {"[InputClient Set to:127.0.0.1:{FEED}]"}},
        ReplyCase{"$REDIRECT 127.0.0.1 {UP}", {}},
        ReplyCase{"$SET OUTPUT 127.0.0.2 6000", {"[OutputClient Set to:127.0.0.2:6000]"}},
        ReplyCase{"$DISABLE INPUTLOG", {}}, ReplyCase{"$ENABLE INPUTLOG", {}},
        ReplyCase{"$DISABLE ACTIVITYLOG", {}}, ReplyCase{"$ENABLE ACTIVITYLOG", {}},
        ReplyCase{"$SET OUTPUTSERVER 127.0.0.1 -1", {"[OutputServer Set to:127.0.0.1:-1]"}},
        ReplyCase{"$RECONNECT INPUT", {"[Input Client Reconnecting:127.0.0.1:{FEED}]"}},
        ReplyCase{"$RECONNECT OUTPUT", {"[OutputClient Reconnecting:127.0.0.1:{UP}]"}},
        ReplyCase{"$DISABLE INPUTSERVER", {"[InputServer Disabled.]"}},
        ReplyCase{"$DISABLE INPUT", {"[InputClient Disabled.]"}},
        ReplyCase{"$DISABLE OUTPUTSERVER", {"[OutputServer Disabled.]"}},
        ReplyCase{"$DISABLE OUTPUT", {"[OutputClient Disabled.]"}},
        ReplyCase{"$STATUS",
                  {"[CommandSocket Listening - 1 connections.]", "[InputClient Receiving from 127.0.0.1:{FEED}]",
                   "[InputServer Closed.]", "[OutputClient Closed.]", "[OutputServer Closed.]"}},
        ReplyCase{"$STATUS and more", {"[CommandSocket*", "[InputClient*", "[InputServer*", "[OutputClient*",
                                       "[OutputServer*"}},
        ReplyCase{"$SETTINGS",
                  {"[SOURCE:Set email]", "[CommandSocket Set to:127.0.0.1:0]", "[CommandSocket Set to:127.0.0.1:0]",
                   "[InputClient Set to:127.0.0.1:{FEED}]", "[InputServer Set to:0.0.0.0:-1 - 0 connections.]",
                   "[OutputClient Set to:127.0.0.1:{UP}]", "[OutputServer Set to:0.0.0.0:-1 - 0 connections.]",
                   "[ActivityLog Set to: TRUE]", "[InputLog Set to: TRUE]", "[RefreshRequest Enabled."}},
        ReplyCase{"$CONNECTIONS",
                  {"[InputClient Receiving from - 127.0.0.1:{FEED}]", "[CommandSocket[0] - 127.0.0.1:*",
                   "[OutputClient Closed.]"}},
        ReplyCase{"$SERVERS", {}}, ReplyCase{"$SAVE", {}},
        ReplyCase{"$TOGGLEREFRESH", {"[RefreshRequest Disabled."}},
        // Prefix traps and lines that are not commands.
        ReplyCase{"$SET OUTPUT", {"[UNKNOWN Command:$SET OUTPUT]"}},
        ReplyCase{"$REDIRECT", {"[UNKNOWN Command:$REDIRECT]"}},
        ReplyCase{"$status", {"[UNKNOWN Command:$status]"}}, ReplyCase{"$", {"[UNKNOWN Command:$]"}},
        // An unknown line's control bytes are shown, never echoed.
        ReplyCase{"$NO\x01SUCH\x1b[2J", {"[UNKNOWN Command:$NO\\x01SUCH\\x1B[2J]"}},
        ReplyCase{"[InputClient Closed.]", {}}, ReplyCase{"STATUS", {}}, ReplyCase{"   ", {}},
        // A bad argument is refused before anything changes, and the sender
        // keeps its connection.
        ReplyCase{"$SET INPUTSERVER 127.0.0.1 abc",
                  {"[ERROR:$SET INPUTSERVER 127.0.0.1 abc - the port must be a whole number from 1 to 65535, or -1 "
                   "for off]"}},
        ReplyCase{"$SET OUTPUTSERVER 127.0.0.1 0", {"[ERROR:*"}},
        ReplyCase{"$SET OUTPUTSERVER 127.0.0.1 70000", {"[ERROR:*"}},
        ReplyCase{"$SET INPUT 127.0.0.1 abc",
                  {"[ERROR:$SET INPUT 127.0.0.1 abc - the port must be a whole number from 1 to 65535]"}},
        ReplyCase{"$SET INPUT \"\" {FEED}", {"[ERROR:$SET INPUT \"\" {FEED} - the address must not be empty]"}},
        ReplyCase{"$SET OUTPUT 127.0.0.1 -1", {"[ERROR:*"}},
        // The upstream server that redirects hears nothing back, whatever its
        // arguments: they are stored as they come; only control bytes are refused.
        ReplyCase{"$REDIRECT 127.0.0.1", {}}, ReplyCase{"$REDIRECT 127.0.0.1 port", {}},
        ReplyCase{"$REDIRECT 127.0.0.1 1 a\x02z", {"[ERROR:$REDIRECT 127.0.0.1 1 a\\x02z - *"}},
        ReplyCase{"$SET CODE a\tb", {"[ERROR:$SET CODE a\\x09b - control characters are not allowed in a command]"}},
        ReplyCase{"$SET INPUT 127.0.0.1\x01 {FEED}", {"[ERROR:$SET INPUT 127.0.0.1\\x01 {FEED} - *"}}));

// "$SET INPUTSERVER", "$DISABLE INPUTSERVER" and "$DISABLE INPUTLOG" begin with the shorter
// keywords "$SET INPUT" and "$DISABLE INPUT"; the checks on InputClient after each show that only
// the longer keyword ran.
TEST_F(CommandsTest, OverlappingKeywordsPickTheLongerOne)
{
    Command("$SET INPUTSERVER 127.0.0.1 " + std::to_string(FreeLoopbackPort()), 1);
    EXPECT_EQ(Module->InputServer.State(), net::wsListening);
    EXPECT_EQ(Module->InputClient.State(), net::wsConnected);
    Command("$DISABLE INPUTSERVER", 1);
    EXPECT_EQ(Module->InputServer.State(), net::wsClosed);
    EXPECT_GE(Module->InputClient.Tag, 0);
    Command("$DISABLE INPUTLOG", 0);
    EXPECT_GE(Module->InputClient.Tag, 0);
    EXPECT_FALSE(Module->LogInput());
}

TEST_F(CommandsTest, DisableInputHoldsUntilSetInput)
{
    Command("$DISABLE INPUT", 1);
    // HealthCheck after $DISABLE INPUT does not reconnect, and the InputClient line of $STATUS
    // says so.
    Module->HealthCheck();
    Pump();
    EXPECT_EQ(Command("$STATUS", 5).at(1), "[InputClient Closed and Disabled.]");
    // $SET INPUT with no arguments keeps address and port and lifts the disable, so the client
    // connects to Feed again.
    Command("$SET INPUT", 1);
    EXPECT_TRUE(PumpUntil([&] { return Module->InputClient.State() == net::wsConnected; }));
}

TEST_F(CommandsTest, SetInputWithOnlyAnAddressKeepsThePortAndSavesIt)
{
    // Only the address changes, yet both the address and the kept port are stored in the registry.
    Command("$SET INPUT localhost", 1);
    EXPECT_EQ(Stored("Input IP Address"), "localhost");
    EXPECT_EQ(Stored("Input Port"), Feed.Port());
}

TEST_F(CommandsTest, SetCodeClosesTheUpstreamAndTheNextSessionRegistersTheNewCode)
{
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Lines.size() == 1; }));
    // The first session registers the code the registry holds, "Set email".
    EXPECT_EQ(Upstream.Lines[0], "$REGISTER Set email\r\n");
    // A different code closes the upstream connection at once and is saved; the next HealthCheck
    // opens a session that registers it.
    Command("$SET CODE ops@example.org", 1);
    EXPECT_EQ(Module->OutputClient.State(), net::wsClosed);
    EXPECT_EQ(Stored("AccessCode"), "ops@example.org");
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Lines.size() == 2; }));
    EXPECT_EQ(Upstream.Lines[1], "$REGISTER ops@example.org\r\n");
    // The same code again leaves the session alone.
    Command("$SET CODE ops@example.org", 1);
    // Setting the same code again leaves the session connected.
    EXPECT_EQ(Module->OutputClient.State(), net::wsConnected);
}

TEST_F(CommandsTest, DisableOutputThenTimeReconnects)
{
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Connected() == 1; }));
    // After $DISABLE OUTPUT a HealthCheck leaves the output client closed; $TIME, though it sends
    // no reply, lets the next HealthCheck connect again, which Connects reaching 2 shows.
    Command("$DISABLE OUTPUT", 1);
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsClosed; }));
    Module->HealthCheck();
    Pump();
    EXPECT_EQ(Module->OutputClient.State(), net::wsClosed);
    EXPECT_EQ(Command("$STATUS", 5).at(3), "[OutputClient Closed and Disabled.]");
    Command("$TIME", 0);
    Module->HealthCheck();
    EXPECT_TRUE(PumpUntil([&] { return Upstream.Connects == 2; }));
}

TEST_F(CommandsTest, RedirectToAnyAddressKeepsTheHostAndChangesThePort)
{
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsConnected; }));
    Command("$REDIRECT 0.0.0.0 6001 moved by ops", 0);
    EXPECT_EQ(Module->Redirect(false), "127.0.0.1");
    EXPECT_EQ(Module->Redirect(true), "6001");
    EXPECT_NE(ActivityLog().find("] moved by ops\r\n"), std::string::npos);
}

TEST_F(CommandsTest, SaveStoresTheSetOutputAddressNotTheRedirect)
{
    // $SAVE writes the address set by $SET OUTPUT, not the one a later $REDIRECT points at.
    Command("$SET OUTPUT 127.0.0.3 6002", 1);
    Command("$REDIRECT 127.0.0.4 6003", 0);
    Command("$SAVE", 0);
    EXPECT_EQ(Stored("Output IP Address"), "127.0.0.3");
    EXPECT_EQ(Stored("Output Port"), "6002");
}

TEST_F(CommandsTest, ActivityLogSwitchReopensWithANewStartLine)
{
    // The second $DISABLE changes nothing, so the log holds two start lines: one from the module's
    // start and one from the $ENABLE that reopens it.
    Command("$DISABLE ACTIVITYLOG", 0);
    Command("$DISABLE ACTIVITYLOG", 0);
    Command("$ENABLE ACTIVITYLOG", 0);
    EXPECT_TRUE(Module->LogActivity());
    const std::string log = ActivityLog();
    std::size_t starts = 0;
    // Each search resumes one byte past the last match, so no match is counted twice.
    for (auto at = log.find("Qel_Corvane started at: "); at != std::string::npos;
         at = log.find("Qel_Corvane started at: ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u);
}

TEST_F(CommandsTest, TwoClientsEachGetOnlyTheirOwnReports)
{
    // Each client gets the banner first; $STATUS adds five lines, six in all, and counts both
    // connections.
    Client first(Loop, Module->CommandSocket.BoundPort());
    Client second(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return first.Lines.size() == 1 && second.Lines.size() == 1; }));
    EXPECT_EQ(first.Lines[0], "Qel Corvane Command Port\r\n");
    first.Socket.SendLine("$STATUS");
    ASSERT_TRUE(PumpUntil([&] { return first.Lines.size() == 6; }));
    EXPECT_EQ(first.Lines[1], "[CommandSocket Listening - 2 connections.]\r\n");
    // The second client still has only its banner: status replies go to the sender alone.
    Pump();
    EXPECT_EQ(second.Lines.size(), 1u);
    EXPECT_NE(ActivityLog().find("Command Socket Connected.\r\n"), std::string::npos);
}

TEST_F(CommandsTest, CommandFromTheUpstreamIsAnsweredOnTheUpstream)
{
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Lines.size() == 1; }));
    // Tag is set to 5 and expected back at 0 after any upstream line, command or not; the $CODE
    // reply goes back on the upstream connection.
    Module->OutputClient.Tag = 5;
    Upstream.Send("$CODE\r\n");
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Lines.size() == 2; }));
    EXPECT_EQ(Upstream.Lines[1], "[SOURCE:Set email]\r\n");
    EXPECT_EQ(Module->OutputClient.Tag, 0);
    // Any line from upstream restarts the idle count.
    Module->OutputClient.Tag = 5;
    Upstream.Send("hello\r\n");
    EXPECT_TRUE(PumpUntil([&] { return Module->OutputClient.Tag == 0; }));
}

TEST_F(CommandsTest, CommandLinesOfAnyLengthOrContentNeverHurtTheService)
{
    Client flood(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return flood.Lines.size() == 1; }));
    // One megabyte with no line end, then a line holding NUL, 0xFF and 0x01; 300 ms later a $CODE
    // still gets its usual reply.
    flood.Socket.Send(std::string(1024 * 1024, 'x'));
    flood.Socket.Send(std::string("\0\xff\x01$\r\n", 6));
    Pump(std::chrono::milliseconds(300));
    EXPECT_EQ(Command("$CODE", 1), std::vector<std::string>{"[SOURCE:Set email]"});
}

TEST_F(CommandsTest, ControlBytesNeverReachTheActivityLogRaw)
{
    // Each control byte inside the entry, CR and LF included, is written as \x with two upper-case
    // hex digits and only the entry's own end is a real "\r\n", so the forged second timestamp
    // stays inside the first log line.
    Module->WriteActivityLog("[2026-12-12 12:00:00] a\r\n[2026-12-12 12:00:01] forged\x01");
    EXPECT_NE(ActivityLog().find("] a\\x0D\\x0A[2026-12-12 12:00:01] forged\\x01\r\n"), std::string::npos)
        << ActivityLog();
}

TEST_F(CommandsTest, AnHttpRequestClosesTheConnectionAndNothingOfItsReadRuns)
{
    Client client(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return !client.Lines.empty(); }));
    // All three lines come in one send; because of the HTTP request line not even the "$SET CODE
    // evil" before it runs, the client gets nothing past its banner and the code stays "Set
    // email".
    client.Socket.Send("$SET CODE evil\r\nPOST / HTTP/1.1\r\nHost: x\r\n\r\n$SET CODE worse\r\n");
    ASSERT_TRUE(PumpUntil([&] { return client.Socket.State() == net::wsClosed; }));
    EXPECT_EQ(client.Lines.size(), 1u);
    EXPECT_EQ(Module->AccessCode(), "Set email");
    EXPECT_NE(ActivityLog().find("] Command Socket: HTTP request from 127.0.0.1:"), std::string::npos);
}

TEST_F(CommandsTest, ACommandClientSilentForTenMinutesIsClosedAndOneThatSpeaksStays)
{
    Client quiet(Loop, Module->CommandSocket.BoundPort());
    Client talker(Loop, Module->CommandSocket.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return quiet.Lines.size() == 1 && talker.Lines.size() == 1; }));
    // Now is the fixture's clock: the talker speaks at 9:00, the quiet client is still open at
    // 9:59 and closed at 10:00, and the talker, last heard at 9:00, is closed at 19:00.
    Now += std::chrono::minutes(9);
    talker.Socket.SendLine("$CODE");
    ASSERT_TRUE(PumpUntil([&] { return talker.Lines.size() == 2; }));
    Now += std::chrono::seconds(59);
    Module->HealthCheck();
    Pump();
    EXPECT_EQ(quiet.Socket.State(), net::wsConnected);
    Now += std::chrono::seconds(1);
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return quiet.Socket.State() == net::wsClosed; }));
    EXPECT_EQ(talker.Socket.State(), net::wsConnected);
    EXPECT_NE(ActivityLog().find("] Command Socket: 127.0.0.1:"), std::string::npos) << ActivityLog();
    EXPECT_NE(ActivityLog().find(" sent nothing for 10 minutes, connection closed."), std::string::npos);
    // Ten minutes after it last spoke, the talker goes too.
    Now += std::chrono::minutes(9);
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return talker.Socket.State() == net::wsClosed; }));
}


// Local users at the command port: the kernel's answer (here a queue, one
// owner per connection in order) decides who is served.
class CommandUsersTest : public CorvaneFixture {
protected:
    void SetUp() override
    {
        // The registry names the group "relayops"; PeerOwner hands out the next queued uid, or no
        // value when the queue is empty, which the cases treat as a peer on another machine, and
        // IsCommandUser records the group it is asked about.
        Values values = LoopbackValues(Feed.Port(), Upstream.Port());
        values["Command Group"] = Str("relayops");
        WriteRegistry(values);
        PeerOwner = [this](const net::TWSocket&) -> std::optional<unsigned> {
            if (Owners.empty()) return std::nullopt;
            const unsigned owner = Owners.front();
            Owners.pop_front();
            return owner;
        };
        // Users below 2000 are root, the service's user or the group's members.
        IsCommandUser = [this](unsigned uid, const std::string& group) {
            Groups.push_back(group);
            return uid < 2000;
        };
        Start();
    }
    // Connects one command client; true when it is served ($CODE answered).
    bool Served(std::optional<Client>& client)
    {
        client.emplace(Loop, Module->CommandSocket.BoundPort());
        // The wait ends on the banner or on the close; a client closed before any line is not
        // served.
        PumpUntil([&] { return !client->Lines.empty() || client->Socket.State() == net::wsClosed; });
        if (client->Lines.empty()) return false;
        client->Socket.SendLine("$CODE");
        // Served only when $CODE gets its reply within two seconds.
        return PumpUntil([&] { return client->Lines.size() == 2; }, std::chrono::seconds(2)) &&
               client->Lines[1] == "[SOURCE:Set email]\r\n";
    }

    std::deque<unsigned> Owners;
    std::vector<std::string> Groups;
    Peer Feed{Loop, "Feed"};
    Peer Upstream{Loop, "Upstream"};
};

TEST_F(CommandUsersTest, OnlyTheServicesOwnUsersAreServedAndAnyOtherLocalUserIsClosedWithOneLine)
{
    struct Case {
        std::optional<unsigned> owner;  // nothing: a peer on another machine
        bool served;
    };
    // Uids 0 and 1000 are below 2000 and served, 65534 and 2001 are refused, and the case with no
    // owner queues nothing, so PeerOwner gives no value and the client is served as a remote peer.
    for (const Case& c : {Case{0, true}, Case{1000, true}, Case{65534, false}, Case{std::nullopt, true},
                          Case{2001, false}}) {
        if (c.owner) Owners.push_back(*c.owner);
        std::optional<Client> client;
        EXPECT_EQ(Served(client), c.served) << (c.owner ? std::to_string(*c.owner) : "remote");
        if (!c.served) {
            // Closed before the banner: not a byte of the port reaches it.
            Pump(std::chrono::milliseconds(50));
            EXPECT_TRUE(client->Lines.empty());
            EXPECT_EQ(client->Socket.State(), net::wsClosed);
        }
    }
    const std::string log = ActivityLog();
    for (const char* user : {"65534", "2001"}) {
        const std::string line = std::string("Command Socket: local user ") + user + " at 127.0.0.1:";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // Each refused user is logged exactly once: its first and last match are the same.
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
    EXPECT_NE(log.find("is not root, the service's user or a member of group relayops, connection closed."),
              std::string::npos)
        << log;
    // The group is the one the registry names.
    ASSERT_FALSE(Groups.empty());
    for (const std::string& group : Groups) EXPECT_EQ(group, "relayops");
}

TEST_F(CommandUsersTest, ALoopbackPeerTheKernelDidNotNameIsClosed)
{
    // UnknownOwner differs from no value: a local peer the kernel named no user for, refused and
    // logged as user "?".
    Owners.push_back(net::TWSocket::UnknownOwner);
    std::optional<Client> client;
    EXPECT_FALSE(Served(client));
    EXPECT_TRUE(client->Lines.empty());
    EXPECT_NE(ActivityLog().find("Command Socket: local user ? at 127.0.0.1:"), std::string::npos);
    EXPECT_NE(ActivityLog().find("is a user the system did not name, connection closed."), std::string::npos);
}

TEST_F(CommandUsersTest, OneLocalUserHoldsAtMostItsShareOfTheCommandPort)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows names no user for a loopback connection, so there is no operator to count";
#endif
    // Uid 1000 fills all CommandClientsPerUser places; one more from it is refused, while uid 1001
    // is still served.
    std::vector<std::optional<Client>> held(CommandClientsPerUser);
    for (auto& client : held) {
        Owners.push_back(1000);
        ASSERT_TRUE(Served(client));
    }
    // A second later, so that the refusal's line is within the log's rate.
    Now += std::chrono::seconds(1);
    Owners.push_back(1000);
    std::optional<Client> more;
    EXPECT_FALSE(Served(more));
    EXPECT_NE(ActivityLog().find("local user 1000 at 127.0.0.1:"), std::string::npos);
    EXPECT_NE(ActivityLog().find("holds " + std::to_string(CommandClientsPerUser) + " command connections already"),
              std::string::npos);
    // Another user is still served, and a place given back is free again.
    Owners.push_back(1001);
    std::optional<Client> other;
    EXPECT_TRUE(Served(other));
    // Closing one place and pumping 50 ms lets the module see the close before uid 1000 connects
    // again and is served.
    held.front()->Socket.Close();
    held.front().reset();
    Pump(std::chrono::milliseconds(50));
    Owners.push_back(1000);
    std::optional<Client> again;
    EXPECT_TRUE(Served(again));
}

}  // namespace
}  // namespace qel::test
