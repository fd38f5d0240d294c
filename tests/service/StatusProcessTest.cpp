// The real Qel_Corvane's status server, read by the real tools that an
// operator points at it: promtool checks its metrics, a Prometheus server
// (started here, on loopback, with its own scrape job and a temporary data
// directory) scrapes it, and headless Chromium renders its page. Where a tool
// is missing or cannot start here, its test says why and is skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ServiceKeyFile.h"
#include "tests/support/TempDir.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Q wraps a value in double quotes; all the values handed to WriteServiceKey below are given in
// this quoted form. The port overload quotes the port's decimal text.
std::string Q(const std::string& text) { return "\"" + text + "\""; }
std::string Q(std::uint16_t port) { return Q(std::to_string(port)); }

// One HTTP/1.1 request on loopback; the whole answer, or "" when none came.
std::string HttpGet(std::uint16_t port, const std::string& target)
{
    // Sending "Connection: close" lets the wait for the close collect the whole answer, headers
    // included. If the connection cannot be made within 5 s, the answer is "". The result of
    // WaitClosed is not checked, so after 10 s whatever has arrived is returned.
    LineClient client;
    if (!client.Connect(port, 5s)) return {};
    client.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nConnection: close\r\n\r\n");
    client.WaitClosed(10s);
    return client.Pending();
}

std::string Body(const std::string& answer)
{
    // The body is everything after the first blank line. An answer with no end to its headers
    // yields "".
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Retries until the predicate holds for an answer, or the limit is up.
std::string PollUntil(std::uint16_t port, const std::string& target, const std::function<bool(const std::string&)>& ok,
                      std::chrono::seconds limit)
{
    // Tries about four times a second. When the deadline passes, the last answer is returned even
    // though the predicate failed, so callers check it again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        answer = HttpGet(port, target);
        if (ok(answer)) return answer;
        std::this_thread::sleep_for(250ms);
    }
    return answer;
}

// Only /usr/bin is looked at, so a tool installed elsewhere counts as missing and its test is
// skipped.
bool Installed(const char* program) { return std::filesystem::exists(std::string("/usr/bin/") + program); }

// The relay between the simulators, its status server on a free loopback port.
class StatusProcessTest : public ::testing::Test {
protected:
    // The simulators are members, started before SetUp runs. Their ports from ListeningPort must
    // be non-zero before the relay is pointed at them.
    void SetUp() override
    {
        feedPort_ = ListeningPort(feed_);
        upstreamPort_ = ListeningPort(upstream_);
        ASSERT_NE(feedPort_, 0);
        ASSERT_NE(upstreamPort_, 0);
        StatusPort = FreeLoopbackPort();
        // All links are set to loopback, and the command port and status port are free ports. The
        // access code has a known value, so tests can check that it never shows up in any answer.
        WriteServiceKey(Dir.File("HKLM.reg"),
                        {{"Input IP Address", Q("127.0.0.1")}, {"Input Port", Q(feedPort_)},
                         {"Output IP Address", Q("127.0.0.1")}, {"Output Port", Q(upstreamPort_)},
                         {"Command Address", Q("127.0.0.1")}, {"Command Port", Q(FreeLoopbackPort())},
                         {"Status Server IP", Q("127.0.0.1")}, {"Status Server Port", Q(StatusPort)},
                         {"AccessCode", Q("secret@venue.example")}});
        // The relay gets no arguments; it finds its home directory, its key file and the notify
        // socket through the environment.
        relay_ = std::make_unique<ChildProcess>(
            QEL_CORVANE, std::vector<std::string>{},
            ChildProcess::Environment{{"QEL_CORVANE_HOME", Dir.Path().string()},
                                      {"QEL_REGISTRY", Dir.File("HKLM.reg").string()},
                                      {"NOTIFY_SOCKET", Notify.Name()}});
        // Lines flowing both ways before anything looks.
        const std::string flowing = PollUntil(
            StatusPort, "/metrics",
            [](const std::string& answer) {
                // Ready means the upstream is connected and the upstream send counter is no longer
                // exactly 0, so at least one line has gone out.
                return answer.find("qel_corvane_connected{link=\"upstream\"} 1") != std::string::npos &&
                       answer.find("qel_corvane_lines_sent_total{to=\"upstream\"} 0\n") == std::string::npos;
            },
            20s);
        // If 20 s pass without that state, the set-up fails here and shows the last metrics it
        // got.
        ASSERT_NE(flowing.find("qel_corvane_connected{link=\"upstream\"} 1"), std::string::npos) << flowing;
    }

    // Dir is declared before Notify, whose socket file lives in it. Members are built in
    // declaration order, so Dir exists first.
    TempDir Dir;
    NotifySocket Notify{Dir.File("notify")};
    std::uint16_t StatusPort = 0;
    std::string FeedAt() const { return "127.0.0.1:" + std::to_string(feedPort_); }

private:
    // Both simulators bind port 0 so the system picks free ports. The feed is started with "--rate
    // 20" so lines keep arriving while the tests look.
    ChildProcess feed_{QEL_FEED_SIM, {"--bind", "127.0.0.1", "--port", "0", "--rate", "20"}};
    ChildProcess upstream_{QEL_UPSTREAM_SIM, {"--bind", "127.0.0.1", "--port", "0"}};
    std::uint16_t feedPort_ = 0;
    std::uint16_t upstreamPort_ = 0;
    // relay_ is declared last, so it is destroyed first: before the simulators, Notify and Dir.
    std::unique_ptr<ChildProcess> relay_;
};

TEST_F(StatusProcessTest, PromtoolFindsTheMetricsWellFormed)
{
    if (!Installed("promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    const std::string metrics = Body(HttpGet(StatusPort, "/metrics"));
    ASSERT_NE(metrics.find("qel_corvane_lines_received_total"), std::string::npos) << metrics;
    WriteFile(Dir.File("metrics.txt"), metrics);
    // promtool reads the metrics on its standard input, so a shell feeds it the saved file. exec
    // replaces the shell with promtool itself.
    ChildProcess check("/bin/sh", {"-c", "exec promtool check metrics < " + Dir.File("metrics.txt").string()});
    const auto code = check.Wait(30s);
    // The result must hold an exit code before that code can be compared.
    ASSERT_TRUE(code.has_value());
    // promtool names any problem, lint warnings included, and then fails.
    EXPECT_EQ(*code, 0) << check.Stdout() << check.Stderr();
    EXPECT_EQ(check.Stdout() + check.Stderr(), "") << metrics;
}

TEST_F(StatusProcessTest, APrometheusServerScrapesItAndAnswersACounterBack)
{
    if (!Installed("prometheus")) GTEST_SKIP() << "prometheus is not installed";
    const std::uint16_t prometheusPort = FreeLoopbackPort();
    // Prometheus scrapes every 1 s, with one job named qel_corvane whose only target is the status
    // server. That job name comes back as the job label checked below.
    WriteFile(Dir.File("prometheus.yml"), "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                          "scrape_configs:\n  - job_name: qel_corvane\n    static_configs:\n"
                                          "      - targets: ['127.0.0.1:" + std::to_string(StatusPort) + "']\n");
    // The time-series data goes into a fresh directory under Dir, so nothing from another run is
    // read.
    std::filesystem::create_directory(Dir.File("tsdb"));
    ChildProcess prometheus("/usr/bin/prometheus",
                            {"--config.file=" + Dir.File("prometheus.yml").string(),
                             "--storage.tsdb.path=" + Dir.File("tsdb").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort),
                             "--log.level=warn"});
    // /-/ready answers 200 once Prometheus can serve queries. The check allows up to 30 s.
    const std::string ready = PollUntil(
        prometheusPort, "/-/ready", [](const std::string& a) { return a.starts_with("HTTP/1.1 200"); }, 30s);
    // If Prometheus is not ready, it is killed and reaped so its stderr is complete. The test is
    // then skipped and shows the first 2000 characters of that stderr.
    if (!ready.starts_with("HTTP/1.1 200")) {
        prometheus.Kill();
        prometheus.Wait();
        GTEST_SKIP() << "prometheus did not start here: " << prometheus.Stderr().substr(0, 2000);
    }
    // A counter through its query API, once a scrape has stored a non-zero value.
    const std::regex value(R"re("value":\[[0-9.]+,"([0-9.e+]+)"\])re");
    // The pattern takes the quoted sample value from the instant query's [timestamp,"value"] pair
    // into match[1].
    std::smatch match;
    // The query is qel_corvane_lines_received_total{from="input_client"}, URL-encoded. Polling
    // goes on until a stored value is above 0.
    const std::string answer = PollUntil(
        prometheusPort, "/api/v1/query?query=qel_corvane_lines_received_total%7Bfrom%3D%22input_client%22%7D",
        [&](const std::string& a) { return std::regex_search(a, match, value) && std::stod(match[1]) > 0; }, 30s);
    // The last answer is matched again, because PollUntil returns it even when the predicate never
    // held.
    ASSERT_TRUE(std::regex_search(answer, match, value)) << answer;
    EXPECT_GT(std::stod(match[1]), 0) << answer;
    EXPECT_NE(answer.find("\"job\":\"qel_corvane\""), std::string::npos) << answer;
    // The target is healthy in Prometheus' own eyes.
    const std::string targets = HttpGet(prometheusPort, "/api/v1/targets");
    EXPECT_NE(targets.find("\"health\":\"up\""), std::string::npos) << targets;
    // Terminate asks Prometheus to stop, and it has 20 s to exit.
    prometheus.Terminate();
    EXPECT_TRUE(prometheus.Wait(20s).has_value());
}

TEST_F(StatusProcessTest, HeadlessChromiumRendersThePageWithTheFlowAtPhoneWidth)
{
    if (!Installed("chromium")) GTEST_SKIP() << "chromium is not installed";
    // The flow history needs a few seconds of lines.
    std::this_thread::sleep_for(6s);
    const std::string url = "http://127.0.0.1:" + std::to_string(StatusPort) + "/";
    // Each run uses its own profile directory under Dir, so the two runs share no browser state.
    // The window is 390 by 844, a phone's size, and the URL comes last after any extra flags. A
    // browser still running after 45 s is killed and reaped. The child is returned so its output
    // can be read.
    auto run = [&](const std::string& profile, std::vector<std::string> args) {
        std::filesystem::create_directory(Dir.File(profile));
        std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                        "--no-first-run", "--disable-background-networking",
                                        "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                                        "--user-data-dir=" + Dir.File(profile).string(), "--window-size=390,844"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(url);
        auto browser = std::make_unique<ChildProcess>("/usr/bin/chromium", all);
        if (!browser->Wait(45s)) {
            browser->Kill();
            browser->Wait();
        }
        return browser;
    };
    const auto dom = run("profile-dom", {"--dump-dom"});
    const std::string html = dom->Stdout();
    // Output without an html tag means Chromium could not render here, so the test is skipped with
    // its stderr instead of failing.
    if (html.find("<html") == std::string::npos)
        GTEST_SKIP() << "chromium did not render here: " << dom->Stderr().substr(0, 2000);
    EXPECT_NE(html.find("Receiving from " + FeedAt()), std::string::npos) << html;
    EXPECT_NE(html.find("<span class=\"state\">working</span>"), std::string::npos) << html;
    // The rate and the age depend on real time, so only their shape is checked.
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(<b>[0-9.]+ lines/s</b>)"))) << html;
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(<b>[0-9.]+ s ago</b>)"))) << html;
    EXPECT_NE(html.find("<polyline class=\"line\""), std::string::npos) << html;
    // The rendered page must not contain the access code that was set in the key file.
    EXPECT_EQ(html.find("secret@venue.example"), std::string::npos);

    // The second run has its own profile and writes the screenshot into Dir; if the file is
    // missing, Chromium's stderr is shown.
    const auto shot = run("profile-shot", {"--screenshot=" + Dir.File("phone.png").string(), "--hide-scrollbars"});
    ASSERT_TRUE(std::filesystem::exists(Dir.File("phone.png"))) << shot->Stderr().substr(0, 2000);
    // A page with text, lamps and the chart, not a blank one.
    EXPECT_GT(std::filesystem::file_size(Dir.File("phone.png")), 20000u);
}

TEST_F(StatusProcessTest, TheServiceManagersStatusLineGainsTheFlowEveryFewSeconds)
{
    // The status line must name the feed, a rate, an age and the upstream, and end right at the
    // upstream port.
    const std::regex flow("^STATUS=receiving from " + FeedAt() +
                          R"(, [0-9.]+ lines/s, last line [0-9.]+ s ago, sending to 127\.0\.0\.1:[0-9]+$)");
    // The set-up waited for the upstream; earlier lines may say it was not there yet.
    const auto first = Notify.WaitFor(" ago, sending to ", 15s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::regex_match(*first, flow)) << *first;
    // The next one a few seconds later, not at every tick.
    const auto start = std::chrono::steady_clock::now();
    const auto second = Notify.WaitFor(" ago, sending to ", 15s);
    ASSERT_TRUE(second.has_value());
    // The second line must arrive at least 3 s after the first, so the status is not resent on
    // every tick.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(StatusProcessTest, AnotherOriginsPageGetsNoCorsAndARebindingHostIsRefused)
{
    // A raw connection is used so the request can carry a Host and an Origin that name another
    // site.
    LineClient client;
    ASSERT_TRUE(client.Connect(StatusPort));
    client.SendRaw("GET /metrics HTTP/1.1\r\nHost: rebind.attacker.example:" + std::to_string(StatusPort) +
                   "\r\nOrigin: http://rebind.attacker.example\r\n\r\n");
    ASSERT_TRUE(client.WaitClosed(10s));
    const std::string answer = client.Pending();
    // The answer must start with 421 and carry no Access-Control- header and no metric text, so
    // the other site's page learns nothing from it.
    EXPECT_EQ(answer.rfind("HTTP/1.1 421 ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("qel_corvane"), std::string::npos) << answer;
    const std::string page = HttpGet(StatusPort, "/");
    // The page itself is sent with a Content-Security-Policy of default-src 'none' and without any
    // CORS header.
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << page;
    EXPECT_EQ(page.find("Access-Control-"), std::string::npos) << page;
}

}  // namespace
}  // namespace qel::test
