// The status server in-process: what it answers about a running relay, and
// what it refuses (other hosts, other methods, binary, slow and flooding
// clients), with the fake clock for its time limits.

#include <string>

#include "platform/ini/IniFile.h"
#include "tests/service/CorvaneFixture.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// A raw client on the module's loop: sends bytes, keeps all it receives.
struct RawClient {
    // Connects as soon as it is built. The handlers capture this, so the object must stay where it
    // was built while the loop runs. Received gathers every chunk, and Closed is set once the
    // session ends.
    RawClient(net::EventLoop& loop, const std::string& port) : Socket(loop, "StatusTestClient")
    {
        Socket.SetAddr("127.0.0.1");
        Socket.SetPort(port);
        Socket.OnDataAvailable = [this](net::TWSocket& sender, int) { Received += sender.ReceiveStr(); };
        Socket.OnSessionClosed = [this](net::TWSocket&, int) { Closed = true; };
        Socket.Connect();
    }
    net::TWSocket Socket;
    std::string Received;
    bool Closed = false;
};

class StatusServerTest : public FedFixture {
protected:
    // The output server and the status server get port 0, so free ports are picked, and the access
    // code has a known value. Extra values replace these defaults by name or add new settings.
    void StartWith(Values extra = {})
    {
        Values values = {{"Output Server IP", Str("127.0.0.1")}, {"Output Server Port", Str("0")},
                         {"Status Server Port", Str("0")}, {"AccessCode", Str("secret@venue.example")}};
        for (auto& [name, value] : extra) values[name] = value;
        FedFixture::StartWith(values);
    }

    // Sends the bytes on a new connection and returns all that comes back
    // until the server closes it (at once, or at the next tick when more of
    // the request may still come).
    std::string Ask(const std::string& bytes)
    {
        // BoundPort gives the port actually taken, since 0 was asked for.
        RawClient client(Loop, Module->StatusServer.BoundPort());
        EXPECT_TRUE(PumpUntil([&] { return client.Socket.State() == net::wsConnected; }));
        client.Socket.Send(bytes);
        // Once the server has closed the connection or the answer ends in a newline, 20 ms more
        // pumping collects any rest. If the connection is still open after that, one HealthCheck
        // call is made before waiting for the close.
        EXPECT_TRUE(PumpUntil([&] { return client.Closed || client.Received.ends_with("\n"); })) << bytes;
        Pump(20ms);
        if (!client.Closed) Module->HealthCheck();
        EXPECT_TRUE(PumpUntil([&] { return client.Closed; })) << bytes;
        return client.Received;
    }
    std::string Get(const std::string& path, const std::string& host = "127.0.0.1")
    {
        return Ask("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n");
    }
    static std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
};

TEST_F(StatusServerTest, OffUnlessItsPortIsSetAndNeverInTheSettingsReport)
{
    WriteRegistry(LoopbackValues(Feed.Port(), Upstream.Port()));
    Start();
    EXPECT_EQ(Module->StatusServer.State(), net::wsClosed);
    EXPECT_EQ(Module->StatusServer.Addr(), "127.0.0.1");
    EXPECT_EQ(Module->StatusServer.Port(), "-1");
    // $SETTINGS answers with 10 lines, and none of them may name the status server.
    const auto settings = Command("$SETTINGS", 10);
    ASSERT_EQ(settings.size(), 10u);
    for (const std::string& line : settings) EXPECT_EQ(line.find("Status"), std::string::npos) << line;
    // Read, never written back: the key holds only what the test wrote.
    std::ifstream key(RegistryPath());
    const std::string stored((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored.find("Status Server"), std::string::npos);
}

TEST_F(StatusServerTest, TheIniFileGivesTheStatusServerWhenTheRegistryDoesNot)
{
    ini::TIniFile ini((Home / "Qel_Corvane.ini").string());
    ini.WriteString("StatusServer", "Address", "127.0.0.2");
    ini.WriteString("StatusServer", "Port", "0");
    WriteRegistry(LoopbackValues(Feed.Port(), Upstream.Port()));
    Start();
    EXPECT_EQ(Module->StatusServer.Addr(), "127.0.0.2");
    EXPECT_EQ(Module->StatusServer.State(), net::wsListening);
}

TEST_F(StatusServerTest, AStatusPortThatCannotBeOpenedLeavesTheRelayRunning)
{
    // holder already occupies the port, so opening the status server on it fails. The command
    // socket still listens, and the activity log records the attempt.
    Peer holder(Loop, "Holder");
    StartWith({{"Status Server Port", Str(holder.Port())}});
    EXPECT_EQ(Module->StatusServer.State(), net::wsClosed);
    EXPECT_EQ(Module->CommandSocket.State(), net::wsListening);
    EXPECT_NE(ActivityLog().find("Opening the status server"), std::string::npos) << ActivityLog();
}

TEST_F(StatusServerTest, MetricsPageAndHealthShowTheFlow)
{
    StartWith();
    Client consumer(Loop, Module->OutputServer.BoundPort());
    // HealthCheck starts the outgoing connections. The waits then require the upstream to be
    // connected and the consumer to have its first line.
    Module->HealthCheck();
    ASSERT_TRUE(PumpUntil([&] { return Upstream.Connected() == 1 && consumer.Lines.size() == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsConnected; }));
    // The three feed lines reach the consumer, which then holds 4 lines: its first line plus these
    // three.
    Feed.Send("ONE\r\nTWO\r\nTHREE\r\n");
    ASSERT_TRUE(PumpUntil([&] { return consumer.Lines.size() == 4; }));
    // A 70 KiB line is counted as dropped too long and is not forwarded: the counters below stay
    // at 3, and too_long is 1. The upstream's $TIME line makes the last upstream line age 0.
    Feed.Send(std::string(70 * 1024, 'x') + "\r\n");
    Upstream.Send("$TIME\r\n");
    Pump(50ms);

    const std::string metrics = Get("/metrics");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics;
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    // The fake clock has not moved, so both ages print as 0.000. One connection attempt has been
    // made on the input.
    for (const char* line : {"qel_corvane_lines_received_total{from=\"input_client\"} 3\n",
                             "qel_corvane_lines_sent_total{to=\"upstream\"} 3\n",
                             "qel_corvane_lines_sent_total{to=\"consumer\"} 3\n",
                             "qel_corvane_lines_dropped_total{reason=\"too_long\"} 1\n",
                             "qel_corvane_connected{link=\"input\"} 1\n", "qel_corvane_connected{link=\"upstream\"} 1\n",
                             "qel_corvane_connection_attempts_total{link=\"input\"} 1\n",
                             "qel_corvane_consumers 1\n", "qel_corvane_last_line_age_seconds 0.000\n",
                             "qel_corvane_last_upstream_line_age_seconds 0.000\n", "process_resident_memory_bytes "})
        EXPECT_NE(metrics.find(line), std::string::npos) << line;

    // A loopback name with a port is accepted as the Host.
    const std::string health = Get("/health", "localhost:80");
    EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
    EXPECT_EQ(Body(health), "OK: receiving from 127.0.0.1:" + Feed.Port() + ", sending to 127.0.0.1:" +
                                Upstream.Port() + "\n");

    // Five ticks later, nine lines in all since the first: the page and the
    // service manager's line say so.
    for (int second = 1; second <= 5; ++second) {
        // Each tick moves the fake clock 1 s, sends one line (two on the first tick) and runs
        // HealthCheck. The consumer then holds 4 + second + 1 lines: 6 after the first tick, 10
        // after the fifth.
        Now += 1s;
        Feed.Send("A\r\n");
        if (second == 1) Feed.Send("B\r\n");
        ASSERT_TRUE(PumpUntil([&] { return consumer.Lines.size() == 4u + static_cast<std::size_t>(second) + 1; }));
        Module->HealthCheck();
    }
    // The last line is now 400 ms old. Nine lines over five seconds give 1.8 lines/s, and the age
    // shows as "0.4 s ago".
    Now += 400ms;
    const std::string page = Get("/");
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(page.find("InputClient <span class=\"state\">working</span></b>Receiving from 127.0.0.1:" + Feed.Port()),
              std::string::npos);
    EXPECT_NE(page.find("1.8 lines/s"), std::string::npos);
    EXPECT_NE(page.find("0.4 s ago"), std::string::npos);
    // The "<" after "1 consumer" rules out the plural form.
    EXPECT_NE(page.find("1 consumer<"), std::string::npos);
    EXPECT_EQ(Module->FlowStatus(), "receiving from 127.0.0.1:" + Feed.Port() +
                                        ", 1.8 lines/s, last line 0.4 s ago, sending to 127.0.0.1:" +
                                        Upstream.Port() + ", 1 consumer");
    // None of the three answers may hold the access code or any CORS header.
    for (const std::string& answer : {metrics, health, page}) {
        EXPECT_EQ(answer.find("secret@venue.example"), std::string::npos);
        EXPECT_EQ(answer.find("Access-Control-"), std::string::npos);
    }

    // HEAD: the headers of GET and no body.
    const std::string head = Ask("HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_EQ(head.find("qel_corvane"), std::string::npos);

    // The upstream gone: 503 and why.
    Upstream.Server.DisconnectAll();
    // The health check is asked only after the relay has seen the upstream close, so it reports
    // the upstream as down.
    ASSERT_TRUE(PumpUntil([&] { return Module->OutputClient.State() == net::wsClosed; }));
    const std::string down = Get("/health");
    EXPECT_EQ(down.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << down;
    EXPECT_EQ(Body(down), "DOWN: the upstream 127.0.0.1:" + Upstream.Port() + " is not connected\n");
}

TEST_F(StatusServerTest, RefusesOtherHostsOtherMethodsAndBadRequestsAndChangesNothing)
{
    StartWith();
    struct Case {
        const char* What;
        std::string Request;
        const char* StatusLine;
    };
    // Each case goes out on its own connection. The answer must start with the given status line
    // and carry no CORS header and no access code.
    const Case cases[] = {
        {"a rebinding page's host", "GET /metrics HTTP/1.1\r\nHost: attacker.example:9100\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request\r\n"},
        {"a POST with a command",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example\r\nContent-Type: text/plain\r\n"
         "Content-Length: 26\r\n\r\n$SET CODE attacker@evil\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"a PUT", "PUT /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"an OPTIONS preflight",
         "OPTIONS /metrics HTTP/1.1\r\nHost: localhost\r\nOrigin: http://attacker.example\r\n"
         "Access-Control-Request-Method: GET\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"another path", "GET /$SETTINGS HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"a command line", "$SET CODE attacker@evil\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& c : cases) {
        const std::string answer = Ask(c.Request);
        EXPECT_EQ(answer.rfind(c.StatusLine, 0), 0u) << c.What << ": " << answer;
        EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << c.What;
        EXPECT_EQ(answer.find("secret@venue.example"), std::string::npos) << c.What;
    }
    // The POST body and the raw line both held a command that sets the code. The code is
    // unchanged, so neither was run as a command.
    EXPECT_EQ(Module->AccessCode(), "secret@venue.example");
    // Each refusal is one line in the activity log.
    const std::string log = ActivityLog();
    EXPECT_NE(log.find("Status Server: a request for another host from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Status Server: a POST request from 127.0.0.1:"), std::string::npos) << log;
}

TEST_F(StatusServerTest, BinaryBytesAndATlsHelloCloseWithoutAnAnswer)
{
    StartWith();
    // The three inputs are the TLS hello named in the test, a Host value with a control byte, and
    // a target with a non-ASCII byte and no end of headers. Each connection is closed with nothing
    // sent back, and the activity log records the bytes.
    for (const std::string& bytes : {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
                                     std::string("GET / HTTP/1.1\r\nHost: \x7f\r\n\r\n"),
                                     std::string("GET /\xe9 HTTP/1.1\r\n")})
        EXPECT_EQ(Ask(bytes), "") << bytes;
    EXPECT_NE(ActivityLog().find("Status Server: bytes that are no HTTP request from 127.0.0.1:"), std::string::npos);
}

TEST_F(StatusServerTest, AClientThatSendsNoWholeRequestIsClosedAfterTenSeconds)
{
    StartWith();
    RawClient slow(Loop, Module->StatusServer.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return slow.Socket.State() == net::wsConnected; }));
    slow.Socket.Send("GET / HTTP/1.1\r\nHost: local");
    Pump(50ms);
    // After 9 s of fake clock and a tick, the partial request is still open. One more second
    // reaches 10 s, and the next HealthCheck closes it with no answer.
    Now += 9s;
    Module->HealthCheck();
    Pump(50ms);
    EXPECT_FALSE(slow.Closed);
    Now += 1s;
    Module->HealthCheck();
    EXPECT_TRUE(PumpUntil([&] { return slow.Closed; }));
    EXPECT_EQ(slow.Received, "");
    EXPECT_NE(ActivityLog().find("Status Server: no whole request from 127.0.0.1:"), std::string::npos);
}

TEST_F(StatusServerTest, AFloodGetsBusyAnswersPastTheRateAndTheRelayGoesOn)
{
    StartWith();
    Client consumer(Loop, Module->OutputServer.BoundPort());
    ASSERT_TRUE(PumpUntil([&] { return consumer.Lines.size() == 1; }));
    int ok = 0, busy = 0;
    // The fake clock does not move during the loop, so every request falls in the same second. The
    // first StatusAnswersPerSecond requests get 200, and the remaining 20 get 503.
    for (int i = 0; i < StatusAnswersPerSecond + 20; ++i) {
        const std::string answer = Get("/metrics");
        ok += answer.starts_with("HTTP/1.1 200 ") ? 1 : 0;
        busy += answer.starts_with("HTTP/1.1 503 ") ? 1 : 0;
    }
    EXPECT_EQ(ok, StatusAnswersPerSecond);
    EXPECT_EQ(busy, 20);
    // The flood has not stopped the relay: a new feed line still reaches the consumer.
    Feed.Send("STILL HERE\r\n");
    EXPECT_TRUE(PumpUntil([&] { return consumer.Lines.size() == 2; }));
    // One second later a new allowance applies, so both requests are answered and /metrics gets
    // 200 again.
    Now += 1s;
    EXPECT_TRUE(Get("/health").starts_with("HTTP/1.1 "));
    EXPECT_TRUE(Get("/metrics").starts_with("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace qel::test
