// qel-corvane-cmd as a real program: against the real relay on loopback, and
// against a small scripted command port for replies that come slowly.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ServiceKeyFile.h"
#include "tests/support/TempDir.h"
#include "tools/TerminalText.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Runs qel-corvane-cmd to its end (in a UTF-8 locale unless env says otherwise).
struct CmdRun {
    // -1 when the program has not ended within the time RunCmd allows.
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// The default list pins a UTF-8 locale so output does not depend on the caller's; a given env
// replaces that list.
CmdRun RunCmd(std::vector<std::string> args, ChildProcess::Environment env = {{"LC_ALL", "C.UTF-8"}},
              std::chrono::seconds within = 60s)
{
    ChildProcess cmd(QEL_CORVANE_CMD, std::move(args), std::move(env));
    // The captured output is returned even when the program did not end in time.
    const auto exit = cmd.Wait(within);
    return {exit.value_or(-1), cmd.Stdout(), cmd.Stderr()};
}

// The relay on loopback with its command port on a free port; its feed and
// upstream are ports where nothing listens.
class RelayFixture : public ::testing::Test {
protected:
    // Writes a key file with every address on loopback and starts the relay with its home,
    // registry file and code page taken from the environment. It then waits until the command port
    // accepts a connection, so each test starts with a ready relay.
    void SetUp() override
    {
        Port = FreeLoopbackPort();
        // One free port serves as both the input and the output port: nothing listens there, so
        // those connections fail.
        const std::string nowhere = std::to_string(FreeLoopbackPort());
        Values = {{"Input IP Address", "\"127.0.0.1\""},          {"Input Port", "\"" + nowhere + "\""},
                  {"Output IP Address", "\"127.0.0.1\""},         {"Output Port", "\"" + nowhere + "\""},
                  {"Command Address", "\"127.0.0.1\""},           {"Command Port", "\"" + std::to_string(Port) + "\""}};
        // Values is kept so a test can append to it and rewrite the file, as the escape test does.
        WriteServiceKey(Dir.File("HKLM.reg"), Values);
        Relay.emplace(QEL_CORVANE, std::vector<std::string>{},
                      ChildProcess::Environment{{"QEL_CORVANE_HOME", Dir.Path().string()},
                                                {"QEL_REGISTRY", Dir.File("HKLM.reg").string()},
                                                {"QEL_CODEPAGE", "1252"}});
        LineClient probe;
        ASSERT_TRUE(probe.Connect(Port, 10s));
    }
    std::vector<std::string> Args(std::vector<std::string> commands) const
    {
        // Host and port come first, so each test lists only its commands.
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(Port)};
        args.insert(args.end(), commands.begin(), commands.end());
        return args;
    }

    // Declared before Relay, so it is destroyed after the relay that uses its files has been
    // ended.
    TempDir Dir;
    std::uint16_t Port = 0;
    std::vector<std::pair<std::string, std::string>> Values;  // the service's key
    // optional lets SetUp start the relay only after the key file exists, and lets a test end it
    // through Terminate.
    std::optional<ChildProcess> Relay;
};

TEST_F(RelayFixture, PrintsEachReplyInFullAndNothingElse)
{
    // Four commands give 16 lines in all. Only a few are checked by index, and the last one, index
    // 15, is the $CODE reply.
    const CmdRun run = RunCmd(Args({"$STATUS", "$SAVE", "$SETTINGS", "$CODE"}));
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    std::vector<std::string> lines;
    // Splits at each newline, so a line is counted only if a newline ends it.
    for (std::size_t start = 0, end; (end = run.Out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(run.Out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 16u) << run.Out;
    EXPECT_EQ(lines[0], "[CommandSocket Listening - 1 connections.]");
    EXPECT_EQ(lines[2], "[InputServer Closed.]");
    EXPECT_EQ(lines[5], "[SOURCE:Set email]");  // "$SETTINGS" begins with the code
    EXPECT_EQ(lines[14], "[RefreshRequest Enabled.");
    EXPECT_EQ(lines[15], "[SOURCE:Set email]");
}

TEST_F(RelayFixture, AFailedOrUnknownCommandMakesTheExitStatusOneAndTheOthersStillRun)
{
    struct Case {
        std::vector<std::string> Commands;
        std::string Shown;
    };
    // Each case puts the failing command first; where $CODE follows, its reply must still end the
    // output, showing later commands run after an error. 70000 is above the port range, so $SET is
    // refused, and lowercase $status shows commands are case-sensitive.
    for (const Case& c : {Case{{"$NOSUCH", "$CODE"}, "[UNKNOWN Command:$NOSUCH]\n[SOURCE:Set email]\n"},
                          Case{{"$SET OUTPUTSERVER 127.0.0.1 70000", "$CODE"}, "[ERROR:$SET OUTPUTSERVER"},
                          Case{{"$status"}, "[UNKNOWN Command:$status]\n"}}) {
        const CmdRun run = RunCmd(Args(c.Commands));
        EXPECT_EQ(run.Exit, 1) << c.Commands[0];
        EXPECT_TRUE(run.Out.starts_with(c.Shown)) << run.Out;
        // A single-command case has no following $CODE reply to look for.
        EXPECT_TRUE(run.Out.ends_with("[SOURCE:Set email]\n") || c.Commands.size() == 1) << run.Out;
    }
}

TEST_F(RelayFixture, TextGoesBetweenTheTerminalsEncodingAndTheServicesCodePage)
{
    // The service speaks 1252: "é" is the byte E9 on the wire.
    const CmdRun run = RunCmd(Args({"$SET CODE caf\xC3\xA9"}));
    EXPECT_EQ(run.Exit, 0) << run.Err;
    // The terminal gets UTF-8 back, while the raw client below reads the value as the service
    // sends it.
    EXPECT_EQ(run.Out, "[SOURCE:caf\xC3\xA9]\n");
    LineClient raw;
    ASSERT_TRUE(raw.Connect(Port));
    // The port sends its banner line first, and it must be read before any reply.
    EXPECT_EQ(raw.ReadLine(), "Qel Corvane Command Port");
    raw.SendLine("$CODE");
    EXPECT_EQ(raw.ReadLine(), "[SOURCE:caf\xE9]");

    // A terminal that cannot show it gets a look-alike or "?", never a broken byte.
    const CmdRun ascii = RunCmd(Args({"$CODE"}), {{"LC_ALL", "C"}});
    EXPECT_EQ(ascii.Exit, 0) << ascii.Err;
    // Either replacement is accepted, as long as no raw high byte reaches a terminal that cannot
    // show it.
    EXPECT_TRUE(ascii.Out == "[SOURCE:cafe]\n" || ascii.Out == "[SOURCE:caf?]\n") << ascii.Out;
}

// A reply carries what the settings hold, and the settings hold what a peer or
// a hand edit put there: its control characters reach the terminal escaped.
TEST_F(RelayFixture, ControlCharactersOfAReplyAreShownEscaped)
{
    // On the wire in code page 1252: the bytes 81, 8D, 8F, 90, 9D and 1B.
    LineClient raw;
    ASSERT_TRUE(raw.Connect(Port));
    EXPECT_EQ(raw.ReadLine(), "Qel Corvane Command Port");
    Values.emplace_back("AccessCode", "\"a\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\x1B[2Jb\"");
    WriteServiceKey(Dir.File("HKLM.reg"), Values);
    // $RELOAD makes the relay reread the file written just before, so the new value takes effect
    // without a restart.
    raw.SendLine("$RELOAD");
    EXPECT_EQ(raw.ReadLine(), "[Service Settings Reloaded]");

    // Both a UTF-8 and a plain C locale must give the same text, with each control byte as a
    // backslash, x and two hex digits.
    for (const char* locale : {"C.UTF-8", "C"}) {
        const CmdRun run = RunCmd(Args({"$CODE"}), {{"LC_ALL", locale}});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_EQ(run.Out, "[SOURCE:a\\x81\\x8D\\x8F\\x90\\x9D\\x1B[2Jb]\n") << locale;
    }
}

// Another account on the machine is turned away before the banner, and the
// client says why and how an operator's account is let in.
TEST_F(RelayFixture, AnotherLocalUserIsToldWhyItIsTurnedAway)
{
    // setpriv can switch to another user and group only as root.
    if (::geteuid() != 0) GTEST_SKIP() << "running the client as another user needs root";
    // The client runs as uid and gid 65534 with supplementary groups cleared, so it has no
    // membership in the relay's group.
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", QEL_CORVANE_CMD};
    for (const std::string& arg : Args({"$CODE"})) args.push_back(arg);
    ChildProcess nobody("/usr/bin/setpriv", args, {{"LC_ALL", "C.UTF-8"}});
    // Exit status 2 is the same status the client uses for unreachable or wrong ports in the
    // wrong-use test.
    ASSERT_EQ(nobody.Wait(60s), 2) << nobody.Stderr();
    EXPECT_EQ(nobody.Stdout(), "");
    EXPECT_NE(nobody.Stderr().find("the service closed the connection before its banner: of the local users it serves "
                                   "only root, its own user and the members of its group (adduser nobody qelcorvane)"),
              std::string::npos)
        << nobody.Stderr();
    // The relay's own user is served as before.
    const CmdRun own = RunCmd(Args({"$CODE"}));
    EXPECT_EQ(own.Exit, 0) << own.Err;
    EXPECT_EQ(own.Out, "[SOURCE:Set email]\n");
}

TEST_F(RelayFixture, WatchPrintsTheStatusEverySecondUntilInterrupted)
{
    ChildProcess watch(QEL_CORVANE_CMD, Args({"--watch"}), {{"LC_ALL", "C.UTF-8"}});
    // The same status line is awaited twice to prove the status repeats, not that it is printed
    // once.
    ASSERT_TRUE(watch.WaitForLine("[CommandSocket Listening - 1 connections.]", 5s));
    ASSERT_TRUE(watch.WaitForLine("[OutputServer Closed.]", 5s));
    ASSERT_TRUE(watch.WaitForLine("[CommandSocket Listening - 1 connections.]", 5s));  // the next second
    // SIGINT is the way to stop a watch, and the watch must then exit with 0, not a signal status.
    kill(watch.Pid(), SIGINT);
    EXPECT_EQ(watch.Wait(5s), 0);

    // While the service is away it says so and goes on trying.
    ChildProcess waiting(QEL_CORVANE_CMD, Args({"--watch"}), {{"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(waiting.WaitForLine("[OutputServer Closed.]", 5s));
    // Ending the relay leaves the running watch without a service; the relay itself must exit with
    // 0 when terminated.
    Relay->Terminate();
    ASSERT_EQ(Relay->Wait(), 0);
    EXPECT_TRUE(waiting.WaitForLine("does not answer", 5s)) << waiting.Stdout();
    kill(waiting.Pid(), SIGINT);
    EXPECT_EQ(waiting.Wait(5s), 0);
}

TEST(CorvaneCmd, WrongUseAndAnUnreachablePortExitWithTwoAndSayWhy)
{
    // A free port gives connection refused. The feed simulator gives a port that accepts
    // connections but does not answer as a command port.
    const std::string nowhere = std::to_string(FreeLoopbackPort());
    // Port 0 lets the simulator choose; ListeningPort reads the chosen port from it.
    ChildProcess feed(QEL_FEED_SIM, {"--bind", "127.0.0.1", "--port", "0"});
    const std::string feedPort = std::to_string(ListeningPort(feed));
    struct Case {
        std::vector<std::string> Args;
        std::string Says;
    };
    // Every case must exit with 2, name its cause on stderr and print nothing on stdout; the 437
    // case only checks that the code page is named.
    for (const Case& c : {
             Case{{"--host", "127.0.0.1", "--port", nowhere, "$STATUS"},
                  "cannot reach the command port 127.0.0.1:" + nowhere + ": Connection refused"},
             Case{{"--host", "127.0.0.1", "--port", feedPort, "$STATUS"}, "not the relay's command port"},
             Case{{"STATUS"}, "commands begin with \"$\""},
             Case{{}, "no command given"},
             Case{{"--port", "0", "$STATUS"}, "--port: '0' is not a whole number from 1 to 65535"},
             Case{{"--codepage", "437", "$STATUS"}, "437"},
             Case{{"--frobnicate"}, "unknown option --frobnicate"},
         }) {
        const CmdRun run = RunCmd(c.Args);
        EXPECT_EQ(run.Exit, 2) << c.Says;
        EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    // --help is the one run here that exits 0, and it prints usage to stdout.
    const CmdRun help = RunCmd({"--help"});
    EXPECT_EQ(help.Exit, 0);
    EXPECT_NE(help.Out.find("usage: qel-corvane-cmd"), std::string::npos);
}

TEST(CorvaneCmd, ServersPrintsTheScansResultWhenTheScanEnds)
{
    // In an own network the machine's only address is 127.0.0.1, so the
    // relay's sweep stays on loopback.
    QEL_RUN_IN_OWN_NETWORK();
    TempDir dir;
    // The feed sits on port 50000 for the relay's sweep to find, while the key points the relay's
    // own input at port 1 on loopback.
    ChildProcess feed(QEL_FEED_SIM, {"--bind", "127.0.0.1", "--port", "50000", "--rate", "10"});
    ASSERT_EQ(ListeningPort(feed), 50000);
    WriteServiceKey(dir.File("HKLM.reg"), {{"Input IP Address", "\"127.0.0.1\""}, {"Input Port", "\"1\""}});
    ChildProcess relay(QEL_CORVANE, {},
                       {{"QEL_CORVANE_HOME", dir.Path().string()}, {"QEL_REGISTRY", dir.File("HKLM.reg").string()}});
    LineClient probe;
    // No command port is set and the client below gets no --port, so both use defaults; this probe
    // waits until the relay listens on 45000.
    ASSERT_TRUE(probe.Connect(45000, 10s, "localhost"));
    const CmdRun run = RunCmd({"$SERVERS", "$CODE"}, {{"LC_ALL", "C.UTF-8"}}, 90s);
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Out, "[Server[0] - localhost:50000]\n[Server[1] - 127.0.0.1:50000]\n[SOURCE:Set email]\n");
}

// Plays the command port for one client: the banner, then for every line the
// scripted reply, "[UNKNOWN Command:" for any other "$" line (as the service
// answers the client's end markers), and for "$SERVERS" a list that comes
// later, step by step, as after a scan.
class FakeCommandPort {
public:
    // One scripted line and the pause before it is sent.
    struct Step {
        std::chrono::milliseconds Delay;
        std::string Line;
    };

    // Binds loopback port 0, reads back the chosen port and starts serving on a thread, so Port()
    // is valid right after construction.
    FakeCommandPort(std::map<std::string, std::vector<Step>> replies, std::vector<Step> serversList)
        : replies_(std::move(replies)), serversList_(std::move(serversList))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("fake command port: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeCommandPort()
    {
        // Serve checks stop_ every 100 ms, but not during a scripted sleep, so the join can also
        // wait out a delay in progress.
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    std::string Port() const { return std::to_string(port_); }

private:
    // Only poll's return of 1 counts; 0 on timeout and -1 on error both mean not readable.
    bool Readable(int fd, std::chrono::milliseconds wait)
    {
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(wait.count())) == 1;
    }
    void Send(int fd, const std::string& line)
    {
        const std::string bytes = line + "\r\n";
        // The client may have gone: no SIGPIPE for the test.
        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void Serve()
    {
        // One 60 s deadline covers both waiting for the client and the whole conversation, so a
        // run that never connects does not keep the thread.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && !Readable(listener_, 100ms))
            if (std::chrono::steady_clock::now() > deadline) return;
        if (stop_) return;
        // Only this one client is served; later connections stay unaccepted.
        const int client = accept(listener_, nullptr, nullptr);
        Send(client, "Qel Corvane Command Port");
        std::string buffer;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (!Readable(client, 100ms)) continue;
            char bytes[1024];
            const ssize_t n = read(client, bytes, sizeof bytes);
            if (n <= 0) break;
            buffer.append(bytes, static_cast<std::size_t>(n));
            bool servers = false;
            // Each complete CR LF line is handled in order and erased, and a partial line waits
            // for the next read. For example, "$STATUS\r\n$CO" handles $STATUS and keeps "$CO".
            for (std::size_t end; (end = buffer.find("\r\n")) != std::string::npos; buffer.erase(0, end + 2)) {
                const std::string line = buffer.substr(0, end);
                // $SERVERS is only noted here. Its list is sent after every line of this read, so
                // replies to lines that came after it in the same read go out first.
                if (line == "$SERVERS") {
                    servers = true;
                } else if (replies_.count(line) != 0) {
                    for (const Step& step : replies_[line]) {
                        std::this_thread::sleep_for(step.Delay);
                        Send(client, step.Line);
                    }
                } else {
                    // Every unscripted line gets the unknown-command reply, which is also how the
                    // client's end markers are answered.
                    Send(client, "[UNKNOWN Command:" + line + "]");
                }
            }
            if (!servers) continue;
            // The list is replayed each time $SERVERS arrives, each step after its delay.
            for (const Step& step : serversList_) {
                std::this_thread::sleep_for(step.Delay);
                Send(client, step.Line);
            }
        }
        // Reached when the client closes, a read fails, stop_ is set or the deadline passes.
        close(client);
    }

    std::map<std::string, std::vector<Step>> replies_;
    std::vector<Step> serversList_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CorvaneCmd, ASlowReplyIsWaitedForAndTheListOfServersEndsAfterAQuietPeriod)
{
    using Step = FakeCommandPort::Step;
    struct Case {
        const char* Name;
        std::map<std::string, std::vector<Step>> Replies;
        std::vector<Step> ServersList;
        std::vector<std::string> Commands;
        std::string Out;
        std::string Err;
    };
    // Traced against --quiet 1000: in the third case Server[1] comes 2500 ms after Server[0], past
    // that 1000, so only Server[0] is printed. In the second, the 2000 ms before the first entry
    // falls within --scan-wait 5, and the 300 ms gap stays under 1000. An empty list is reported
    // on stderr, yet the run still exits with 0.
    const std::vector<Case> cases = {
        {"a reply slower than the quiet period is complete only with the line after it",
         {{"$STATUS", {{800ms, "[CommandSocket Listening - 1 connections.]"}, {700ms, "[InputClient Closed.]"}}},
          {"$CODE", {{0ms, "[SOURCE:x]"}}}},
         {},
         {"$STATUS", "$CODE"},
         "[CommandSocket Listening - 1 connections.]\n[InputClient Closed.]\n[SOURCE:x]\n",
         ""},
        {"the list comes long after the command and pauses less than the quiet period",
         {{"$CODE", {{0ms, "[SOURCE:x]"}}}},
         {{2000ms, "[Server[0] - localhost:50000]"}, {300ms, "[Server[1] - 127.0.0.1:50000]"}},
         {"$SERVERS", "$CODE"},
         "[Server[0] - localhost:50000]\n[Server[1] - 127.0.0.1:50000]\n[SOURCE:x]\n",
         ""},
        {"a line after the quiet period no longer belongs to the list",
         {},
         {{300ms, "[Server[0] - localhost:50000]"}, {2500ms, "[Server[1] - 127.0.0.1:50000]"}},
         {"$SERVERS"},
         "[Server[0] - localhost:50000]\n",
         ""},
        {"a scan that finds nothing answers nothing",
         {},
         {},
         {"$SERVERS"},
         "",
         "qel-corvane-cmd: $SERVERS: no feed server reported\n"},
    };
    for (const Case& c : cases) {
        // A fresh fake for each case, since each fake serves only one client.
        FakeCommandPort fake(c.Replies, c.ServersList);
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", fake.Port(), "--quiet", "1000",
                                         "--scan-wait", "5"};
        args.insert(args.end(), c.Commands.begin(), c.Commands.end());
        const CmdRun run = RunCmd(args);
        EXPECT_EQ(run.Exit, 0) << c.Name << ": " << run.Err;
        EXPECT_EQ(run.Out, c.Out) << c.Name;
        EXPECT_EQ(run.Err, c.Err) << c.Name;
    }
}

TEST(TerminalText, ConvertsBetweenUtf8AndTheTerminalsEncoding)
{
    struct Case {
        const char* Charset;
        std::string Utf8;
        std::string Terminal;
    };
    // Each case converts both ways, so text the charset can show must survive the round trip; in
    // ISO-8859-15 the three-byte UTF-8 sequence becomes the single byte A4.
    for (const Case& c : {Case{"UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"}, Case{"ISO-8859-1", "caf\xC3\xA9", "caf\xE9"},
                          Case{"ISO-8859-15", "\xE2\x82\xAC 5", "\xA4 5"}}) {
        tools::TerminalText text(c.Charset);
        EXPECT_EQ(text.FromUtf8(c.Utf8), c.Terminal) << c.Charset;
        EXPECT_EQ(text.ToUtf8(c.Terminal), c.Utf8) << c.Charset;
    }
    // What the terminal cannot show, and bytes that are not text there.
    tools::TerminalText latin1("ISO-8859-1");
    // Latin-1 cannot show that character, so either a look-alike or a question mark is accepted.
    const std::string shown = latin1.FromUtf8("\xE2\x82\xAC");
    EXPECT_TRUE(shown == "EUR" || shown == "?") << shown;
    tools::TerminalText ascii("ANSI_X3.4-1968");
    // In ASCII the high byte is not text, and ToUtf8 must turn it into a question mark instead of
    // passing it on.
    EXPECT_EQ(ascii.ToUtf8("a\xE9z"), "a?z");
    // An unknown charset name must fail at construction, not at the first conversion.
    EXPECT_THROW(tools::TerminalText("NO-SUCH-CHARSET"), std::invalid_argument);
}

}  // namespace
}  // namespace qel::test
